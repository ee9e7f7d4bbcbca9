// Micro-benchmark of the tables' readers-writer lock: shared holds taken and
// released as fast as possible on one thread and on two threads over the
// same lock, against a std::shared_mutex (whose readers both update its
// count), and what a write costs right after reads turned the bias on.
// Two reader threads should come near twice one thread's holds per second
// with our lock; with the shared count they pass its cache line back and
// forth. Run: build/<dir>/lock_bench
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <shared_mutex>
#include <thread>
#include <vector>

#include "bench_clock.h"
#include "common/poison_lock.h"

namespace vantrel {
namespace {

using bench::Clock;
using bench::g_sink;
using bench::seconds_since;

constexpr uint64_t kHolds = 20'000'000;

// Holds per second over all threads, each thread taking `kHolds` holds.
template <typename Hold>
double holds_per_second(int threads, Hold hold) {
  std::atomic<int> ready{0};
  std::atomic<bool> go{false};
  std::vector<std::thread> pool;
  std::atomic<uint64_t> sink{0};
  for (int t = 0; t < threads; ++t) {
    pool.emplace_back([&] {
      ready.fetch_add(1);
      while (!go.load()) {
      }
      uint64_t local = 0;
      for (uint64_t i = 0; i < kHolds; ++i) local += hold();
      sink.fetch_add(local);
    });
  }
  while (ready.load() < threads) {
  }
  auto start = Clock::now();
  go.store(true);
  for (auto& t : pool) t.join();
  double s = seconds_since(start);
  g_sink += sink.load();
  return static_cast<double>(kHolds) * threads / s;
}

void bench_readers() {
  PoisonRwLock ours;
  std::shared_mutex counted;
  uint64_t value = 1;
  auto ours_hold = [&] {
    auto g = ours.read();
    return value;
  };
  auto counted_hold = [&] {
    std::shared_lock g(counted);
    return value;
  };
  for (int threads : {1, 2}) {
    double a = holds_per_second(threads, ours_hold);
    double b = holds_per_second(threads, counted_hold);
    std::printf(
        "  read holds, %d thread%s: ours %7.1f M/s   std::shared_mutex "
        "%7.1f M/s\n",
        threads, threads == 1 ? " " : "s", a / 1e6, b / 1e6);
  }
}

// A write that finds the bias on scans the reader slots once; later writes
// within the quiet spell do not.
void bench_write_after_reads() {
  PoisonRwLock l;
  constexpr int kRounds = 200;
  double first = 0, later = 0;
  for (int r = 0; r < kRounds; ++r) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    {
      auto g = l.read();
    }  // turns the bias on (the spell is over)
    auto start = Clock::now();
    {
      auto w = l.write();
    }
    first += seconds_since(start);
    start = Clock::now();
    {
      auto w = l.write();
    }
    later += seconds_since(start);
  }
  std::printf(
      "  write after reads: first %6.0f ns (scans the slots), next %6.0f ns\n",
      first / kRounds * 1e9, later / kRounds * 1e9);
}

}  // namespace
}  // namespace vantrel

int main() {
  std::printf("readers-writer lock\n");
  vantrel::bench_readers();
  vantrel::bench_write_after_reads();
  return 0;
}
