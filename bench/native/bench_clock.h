// Timing helpers shared by the native micro-benchmarks.
#ifndef VANTREL_BENCH_NATIVE_BENCH_CLOCK_H_
#define VANTREL_BENCH_NATIVE_BENCH_CLOCK_H_

#include <chrono>
#include <cstdint>

namespace vantrel::bench {

using Clock = std::chrono::steady_clock;

inline double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Results are added here so the optimiser cannot drop the timed work.
inline uint64_t g_sink = 0;

}  // namespace vantrel::bench

#endif  // VANTREL_BENCH_NATIVE_BENCH_CLOCK_H_
