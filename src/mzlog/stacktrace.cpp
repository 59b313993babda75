#include "mzlog/stacktrace.h"

#include <backtrace.h>

#include <boost/core/demangle.hpp>
#include <boost/stacktrace.hpp>
#include <cstdint>
#include <string_view>

#include "operating/owning_lock.h"

namespace orvel::mzlog {
namespace {

void IgnoreError(void*, const char*, int) {}

// The symbol tables and debugging information of the program, read on
// first use. One state for the process, used under a lock (resolving is
// rare: the fatal record and %+v), so it need not be thread-aware.
struct Resolver {
  backtrace_state* state = backtrace_create_state(nullptr, 0, IgnoreError, nullptr);
};

operating::OwningLock<Resolver>& GetResolver() {
  static auto* const resolver = new operating::OwningLock<Resolver>();
  return *resolver;
}

std::string Demangle(const char* name) {
  if (name == nullptr) return {};
  return boost::core::demangle(name);
}

struct PcInfo {
  std::vector<CallSite>* sites;
};

int OnPcInfo(void* data, uintptr_t, const char* file, int line, const char* function) {
  auto& info = *static_cast<PcInfo*>(data);
  CallSite site;
  site.Function = Demangle(function);
  if (file != nullptr) {
    site.File = file;
    site.Line = line;
  }
  info.sites->push_back(std::move(site));
  return 0;
}

void OnSymInfo(void* data, uintptr_t, const char* symname, uintptr_t, uintptr_t) {
  if (symname != nullptr) *static_cast<std::string*>(data) = Demangle(symname);
}

// The always-inlined wrappers of the fatal path are no call sites of their own.
bool IsFatalWrapper(const CallSite& site) { return std::string_view(site.File).ends_with("mzlog/fatal.h"); }

// The call sites of one captured frame, innermost first; never empty.
std::vector<CallSite> SitesOfFrame(backtrace_state* state, const void* address) {
  std::vector<CallSite> sites;
  if (state != nullptr && address != nullptr) {
    // A captured address is where the call returns to; after a call that
    // does not return that can lie past the end of the caller, so resolve
    // the byte before it, which is inside the call instruction.
    auto pc = reinterpret_cast<uintptr_t>(address) - 1;
    PcInfo info{&sites};
    backtrace_pcinfo(state, pc, OnPcInfo, IgnoreError, &info);
    if (sites.empty()) sites.emplace_back();
    // The last call site is the frame's own function. Its symbol gives the
    // fully qualified name, where the debugging information may hold only
    // the short one; and code without debugging information still has a
    // symbol.
    std::string symbol;
    backtrace_syminfo(state, pc, OnSymInfo, IgnoreError, &symbol);
    if (!symbol.empty()) sites.back().Function = std::move(symbol);
  }
  if (sites.empty()) sites.emplace_back();
  for (auto& site : sites) {
    if (site.Function.empty()) {
      // Without a function there is no trustworthy location either.
      site = CallSite{"unknown", "unknown", 0};
    } else if (site.File.empty()) {
      site.File = "unknown";
      site.Line = 0;
    }
  }
  return sites;
}

}  // namespace

std::vector<CallSite> ResolveCallSites(const Stacktrace& stack, std::size_t skip, std::size_t limit) {
  std::vector<CallSite> out;
  auto resolver = GetResolver().Acquire();
  for (std::size_t i = skip; i < stack.size() && out.size() < limit; ++i) {
    for (auto& site : SitesOfFrame(resolver->state, stack[i].address())) {
      if (out.size() == limit) break;
      if (!IsFatalWrapper(site)) out.push_back(std::move(site));
    }
  }
  return out;
}

std::string FormatFrames(const Stacktrace& stack, std::size_t skip, std::size_t limit) {
  std::string out;
  for (const auto& site : ResolveCallSites(stack, skip, limit)) {
    out += '\n';
    out += site.Function;
    out += "\n\t";
    out += site.File;
    out += ':';
    out += std::to_string(site.Line);
  }
  return out;
}

}  // namespace orvel::mzlog
