// Segment configurations for tests, written as "content role host" triples;
// dbids count up from 1 and ports from 6001. Header-only: the support
// library does not link the cluster subsystem.
#pragma once

#include <string>
#include <tuple>
#include <vector>

#include "cluster/cluster.h"

namespace orvel::testing {

inline std::vector<cluster::SegConfig> SegmentRows(
    const std::vector<std::tuple<int, const char*, const char*>>& rows) {
  std::vector<cluster::SegConfig> out;
  int dbid = 1;
  for (const auto& [content, role, host] : rows) {
    out.push_back(cluster::SegConfig{dbid, content, role, 6000 + dbid, host, "/data/" + std::to_string(dbid)});
    ++dbid;
  }
  return out;
}

}  // namespace orvel::testing
