// Which hosts or content ids a command list covers, and whether its commands
// run on the local host. A one-byte bit set: each named pair gives the two
// states of one bit, so the clear states are all 0 and only document intent.
#pragma once

#include <cstdint>

namespace orvel::cluster {

using Scope = std::uint8_t;

inline constexpr Scope ON_SEGMENTS = 0;      // the fatal summary counts segments
inline constexpr Scope ON_HOSTS = 1;         // the fatal summary counts hosts
inline constexpr Scope EXCLUDE_MASTER = 0;   // no content -1, no host that carries only the master
inline constexpr Scope INCLUDE_MASTER = 2;   // content -1 and the master's host are included
inline constexpr Scope ON_REMOTE = 0;        // hosts other than the master's are reached over ssh
inline constexpr Scope ON_LOCAL = 4;         // every command runs on the local host through bash
inline constexpr Scope EXCLUDE_MIRRORS = 0;  // no host that carries only the standby master
inline constexpr Scope INCLUDE_MIRRORS = 8;  // the standby master's host is included

constexpr bool scopeIsHosts(Scope scope) { return (scope & ON_HOSTS) != 0; }
constexpr bool scopeExcludesMaster(Scope scope) { return (scope & INCLUDE_MASTER) == 0; }
constexpr bool scopeIsLocal(Scope scope) { return (scope & ON_LOCAL) != 0; }
constexpr bool scopeExcludesMirrors(Scope scope) { return (scope & INCLUDE_MIRRORS) == 0; }

}  // namespace orvel::cluster
