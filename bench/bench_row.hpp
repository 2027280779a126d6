// Medians of repeated runs, and the one machine-readable line per figure that
// scripts/bench collects: "BENCHROW {json}" on standard output.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace olvio::bench {

// Reduces a benchmark's timed runs to median, minimum and maximum with stats_of; the caller puts
// them in a BenchRow, and print_bench_row writes it out, turning missing figures into null.
struct Stats {
  double median = 0, min = 0, max = 0;
};

// Sorts its own copy, so the caller's runs keep their order; no runs give all zeros.
inline Stats stats_of(std::vector<double> v) {
  if (v.empty()) return {};
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  // An even count averages the middle two: 1, 2, 4, 9 gives 3.
  const double median = n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
  return {median, v.front(), v.back()};
}

struct BenchRow {
  std::string row, unit;
  Stats ours;
  std::optional<std::string> peer_name;
  std::optional<Stats> peer;
  std::optional<double> ratio;
  std::string goal;
  // Empty when the row has no goal to judge; printed as null, not false.
  std::optional<bool> met;
};

inline nlohmann::json number_or_null(std::optional<double> v) {
  // Rounds to four decimals, 1.23456 to 1.2346; NaN or infinity, as from dividing by a zero
  // median, becomes null.
  return v && std::isfinite(*v) ? nlohmann::json(std::round(*v * 10000) / 10000) : nlohmann::json(nullptr);
}

inline void print_bench_row(const BenchRow& r) {
  nlohmann::json j;
  j["row"] = r.row;
  j["unit"] = r.unit;
  j["ours"] = number_or_null(r.ours.median);
  j["ours_min"] = number_or_null(r.ours.min);
  j["ours_max"] = number_or_null(r.ours.max);
  j["peer_name"] = r.peer_name ? nlohmann::json(*r.peer_name) : nlohmann::json(nullptr);
  j["peer"] = number_or_null(r.peer ? std::optional(r.peer->median) : std::nullopt);
  j["peer_min"] = number_or_null(r.peer ? std::optional(r.peer->min) : std::nullopt);
  j["peer_max"] = number_or_null(r.peer ? std::optional(r.peer->max) : std::nullopt);
  j["ratio"] = number_or_null(r.ratio);
  j["goal"] = r.goal;
  j["met"] = r.met ? nlohmann::json(*r.met) : nlohmann::json(nullptr);
  std::printf("BENCHROW %s\n", j.dump().c_str());
  // Into a pipe stdout is buffered, so without this an abrupt end would lose rows already printed.
  std::fflush(stdout);
}

}  // namespace olvio::bench
