#pragma once
// What the in-process bench drivers share: one seeded generator (every run measures a project of the
// same shape) and median/p95 timing with warm-up runs.

#include <algorithm>
#include <chrono>
#include <cmath>
#include <functional>
#include <random>
#include <vector>

namespace bench {

inline std::mt19937& rng() {
  static std::mt19937 gen(20240701);
  return gen;
}
inline double uniform(double a, double b) { return std::uniform_real_distribution<double>(a, b)(rng()); }
inline int pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng()); }
inline bool chance(double p) { return uniform(0, 1) < p; }
template <class T>
const T& one_of(const std::vector<T>& v) {
  return v[static_cast<size_t>(pick(static_cast<int>(v.size())))];
}
inline double round1(double x) { return std::round(x * 10) / 10; }
inline double round2(double x) { return std::round(x * 100) / 100; }

struct Figures {
  double median = 0, p95 = 0;
};

inline Figures figures(std::vector<double> ms) {
  std::sort(ms.begin(), ms.end());
  auto at = [&](double q) {
    return ms[std::min(ms.size() - 1, static_cast<size_t>(q * static_cast<double>(ms.size())))];
  };
  return {at(0.5), at(0.95)};
}

// Times `fn` after a few warm-up runs; `before` runs untimed ahead of every run.
inline Figures time_it(int iterations, const std::function<void()>& fn, const std::function<void()>& before = {}) {
  for (int i = 0; i < std::max(3, iterations / 20); ++i) {
    if (before) before();
    fn();
  }
  std::vector<double> ms;
  ms.reserve(static_cast<size_t>(iterations));
  for (int i = 0; i < iterations; ++i) {
    if (before) before();
    auto t0 = std::chrono::steady_clock::now();
    fn();
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
  }
  return figures(std::move(ms));
}

}  // namespace bench
