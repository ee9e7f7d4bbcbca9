#include "common/word_rwlock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace vantrel {
namespace {

using namespace std::chrono_literals;

TEST(WordRwLock, TriesFollowTheHolders) {
  WordRwLock l;
  EXPECT_TRUE(l.try_lock_shared());
  EXPECT_TRUE(l.try_lock_shared());  // readers share
  EXPECT_FALSE(l.try_lock());        // a reader keeps writers out
  l.unlock_shared();
  EXPECT_FALSE(l.try_lock());
  l.unlock_shared();
  EXPECT_TRUE(l.try_lock());
  EXPECT_FALSE(l.try_lock());         // one writer
  EXPECT_FALSE(l.try_lock_shared());  // and no reader beside it
  l.unlock();
  EXPECT_TRUE(l.try_lock_shared());
  l.unlock_shared();
}

// A writer that sleeps on readers is woken by the last one to leave, and a
// reader that sleeps on a writer by its release.
TEST(WordRwLock, SleepersAreWoken) {
  WordRwLock l;
  l.lock_shared();
  l.lock_shared();
  std::atomic<bool> written{false};
  std::thread writer([&] {
    l.lock();
    written.store(true);
    l.unlock();
  });
  std::this_thread::sleep_for(20ms);  // the writer sleeps on the word
  EXPECT_FALSE(written.load());
  l.unlock_shared();
  std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(written.load());  // one reader is still in
  l.unlock_shared();
  writer.join();
  EXPECT_TRUE(written.load());

  l.lock();
  std::atomic<int> read{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < 3; ++i) {
    readers.emplace_back([&] {
      l.lock_shared();
      read.fetch_add(1);
      l.unlock_shared();
    });
  }
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(read.load(), 0);
  l.unlock();
  for (auto& t : readers) t.join();
  EXPECT_EQ(read.load(), 3);
}

// Readers are preferred: a thread that holds the lock for reading reads it
// again while a writer waits, rather than waiting behind that writer.
TEST(WordRwLock, NestedReadWhileWriterWaits) {
  WordRwLock l;
  l.lock_shared();
  std::thread writer([&] {
    l.lock();
    l.unlock();
  });
  std::this_thread::sleep_for(20ms);
  l.lock_shared();
  l.unlock_shared();
  l.unlock_shared();
  writer.join();
}

// Writers and readers on four threads, all of them sleeping on the word at
// times: every write is counted, no reader sees half of one, and nobody is
// left asleep (the test ends).
TEST(WordRwLock, ManyThreadsNeverSeeHalfAWrite) {
  WordRwLock l;
  uint64_t a = 0, b = 0;  // guarded by l
  std::atomic<uint64_t> torn{0};
  constexpr int kWrites = 20'000;
  constexpr int kReads = 40'000;
  auto writer = [&] {
    for (int i = 0; i < kWrites; ++i) {
      if (i % 2 == 0 || !l.try_lock()) l.lock();
      ++a;
      for (int k = 0; k < 50; ++k) asm volatile("" ::: "memory");
      ++b;
      l.unlock();
    }
  };
  auto reader = [&] {
    for (int i = 0; i < kReads; ++i) {
      if (i % 2 == 0 || !l.try_lock_shared()) l.lock_shared();
      uint64_t seen = a;
      for (int k = 0; k < 50; ++k) asm volatile("" ::: "memory");
      if (seen != b) torn.fetch_add(1);
      l.unlock_shared();
    }
  };
  std::vector<std::thread> threads;
  threads.emplace_back(writer);
  threads.emplace_back(writer);
  threads.emplace_back(reader);
  threads.emplace_back(reader);
  for (auto& t : threads) t.join();
  EXPECT_EQ(torn.load(), 0u);
  EXPECT_EQ(a, 2u * kWrites);
  EXPECT_EQ(b, 2u * kWrites);
  EXPECT_TRUE(l.try_lock());
  l.unlock();
}

}  // namespace
}  // namespace vantrel
