#pragma once
// Frame times of the interface benchmarks: the interface thread's CPU time, which other
// processes' load does not inflate, and the median, 99th percentile and worst of a run.
#include <algorithm>
#include <ctime>
#include <vector>

namespace pelk::test {

inline double threadMs() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return double(ts.tv_sec) * 1e3 + double(ts.tv_nsec) / 1e6;
}

struct FrameStats {
  double median = 0, p99 = 0, worst = 0;
  size_t over = 0;  // over 8 ms
};

inline FrameStats frameStats(std::vector<double> v) {
  if (v.empty()) return {};
  std::sort(v.begin(), v.end());
  const size_t over = size_t(v.end() - std::upper_bound(v.begin(), v.end(), 8.0));
  return {v[v.size() / 2], v[std::min(v.size() - 1, size_t(0.99 * double(v.size())))], v.back(), over};
}

}  // namespace pelk::test
