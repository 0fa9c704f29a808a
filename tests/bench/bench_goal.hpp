// How a benchmark reports a goal: the spread of the measured ratio over its rounds on one line, then
// one line that scripts/bench.sh collects into its summary:
//   asset serving, largest file / bare decode: min 1.01 median 1.03 max 1.08 over 9 rounds
//   GOAL asset_serve_largest: ratio 1.03 (goal <= 1.10) met
// The goal is judged on the median.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

namespace halvora::bench {

struct Spread {
  double min = 0, median = 0, max = 0;
  std::size_t n = 0;
};

inline Spread spread(std::vector<double> v) {
  Spread s;
  s.n = v.size();
  if (v.empty()) return s;
  std::sort(v.begin(), v.end());
  s.min = v.front();
  s.max = v.back();
  const std::size_t mid = v.size() / 2;
  s.median = v.size() % 2 ? v[mid] : (v[mid - 1] + v[mid]) / 2;
  return s;
}

// Prints the spread line and the goal line; whether the goal is met.
inline bool report_goal(const std::string& name, const std::string& what, const Spread& s, double goal) {
  const bool met = s.n > 0 && s.median <= goal;
  std::printf("%s: min %.2f median %.2f max %.2f over %zu rounds\n", what.c_str(), s.min, s.median, s.max, s.n);
  std::printf("GOAL %s: ratio %.2f (goal <= %.2f) %s\n", name.c_str(), s.median, goal, met ? "met" : "NOT met");
  std::fflush(stdout);
  return met;
}

// Rounds of a paired measurement: HALVORA_BENCH_ROUNDS when set (at least 5), else `fallback`.
inline int rounds(int fallback) {
  if (const char* v = std::getenv("HALVORA_BENCH_ROUNDS")) {
    const int n = std::atoi(v);
    if (n > 0) return std::max(5, n);
  }
  return fallback;
}

// Alternating blocks of `ours` and `floor` (each block some 20 ms of `ours`, sized from a first pass of
// `probe` calls of each), the two taking turns going first; the ratio of every pair of blocks. Empty
// when a call answers false.
inline Spread alternated_blocks(const std::function<bool()>& ours, const std::function<bool()>& floor, int rounds,
                                int probe = 1) {
  using Clock = std::chrono::steady_clock;
  auto time = [](const std::function<bool()>& f, int block) {
    const auto t0 = Clock::now();
    for (int i = 0; i < block; ++i)
      if (!f()) return -1.0;
    return std::chrono::duration<double>(Clock::now() - t0).count();
  };
  const double pass = time(ours, probe);
  time(floor, probe);
  if (pass < 0) return {};
  const int block = static_cast<int>(std::clamp(0.02 / std::max(pass / probe, 1e-10), 1.0, 1e8));
  std::vector<double> ratios;
  for (int r = 0; r < rounds; ++r) {
    double o, f;
    if (r % 2 == 0) {
      o = time(ours, block);
      f = time(floor, block);
    } else {
      f = time(floor, block);
      o = time(ours, block);
    }
    if (o < 0 || f < 0) return {};
    ratios.push_back(o / f);
  }
  return spread(ratios);
}

}  // namespace halvora::bench
