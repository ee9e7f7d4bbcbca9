#include "common/biased_rwlock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "common/check.h"
#include "common/poison_lock.h"

namespace vantrel {
namespace {

using namespace std::chrono_literals;

// Past the quiet spell a cheap revocation leaves (a millisecond), with room.
constexpr auto kPastQuiet = 30ms;

// A read that finds the lock unbiased turns the bias on; the next read takes
// a slot, and a writer turns the bias off again for a quiet spell.
TEST(BiasedRwLock, BiasFollowsReadsAndWrites) {
  BiasedRwLock l;
  EXPECT_FALSE(l.biased());
  BiasedRwLock::SharedHold first = l.lock_shared();
  EXPECT_EQ(first.slot, nullptr);
  l.unlock_shared(first);
  EXPECT_TRUE(l.biased());

  BiasedRwLock::SharedHold second = l.lock_shared();
  EXPECT_NE(second.slot, nullptr);
  EXPECT_FALSE(l.try_lock());  // a slot reader keeps writers out
  l.unlock_shared(second);

  l.lock();
  EXPECT_FALSE(l.biased());
  EXPECT_FALSE(l.try_lock_shared().held);
  l.unlock();

  // Within the quiet spell reads use the word and leave the bias off.
  BiasedRwLock::SharedHold quiet = l.lock_shared();
  EXPECT_EQ(quiet.slot, nullptr);
  l.unlock_shared(quiet);
  EXPECT_FALSE(l.biased());

  std::this_thread::sleep_for(kPastQuiet);
  l.unlock_shared(l.lock_shared());
  EXPECT_TRUE(l.biased());
  // With no reader in a slot, a try turns the bias off and succeeds.
  EXPECT_TRUE(l.try_lock());
  EXPECT_FALSE(l.biased());
  l.unlock();
}

// A writer waits for a reader that holds a slot, and takes the lock once the
// reader lets go, also when a failed try has already turned the bias off.
TEST(BiasedRwLock, WriterWaitsForSlotReader) {
  BiasedRwLock l;
  l.unlock_shared(l.lock_shared());
  BiasedRwLock::SharedHold hold = l.lock_shared();
  ASSERT_NE(hold.slot, nullptr);
  // A try turns the bias off and fails; the reader keeps its slot.
  EXPECT_FALSE(l.try_lock());
  EXPECT_FALSE(l.biased());

  std::atomic<bool> written{false};
  std::thread writer([&] {
    l.lock();
    written.store(true);
    l.unlock();
  });
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(written.load());
  l.unlock_shared(hold);
  writer.join();
  EXPECT_TRUE(written.load());
}

// A reader that already holds the lock reads it again while a writer waits
// for it: the writer waits for readers before it takes the word, so the
// second read does not wait for the writer.
TEST(BiasedRwLock, NestedReadWhileWriterWaits) {
  BiasedRwLock l;
  l.unlock_shared(l.lock_shared());
  BiasedRwLock::SharedHold outer = l.lock_shared();
  ASSERT_NE(outer.slot, nullptr);
  std::thread writer([&] {
    l.lock();
    l.unlock();
  });
  std::this_thread::sleep_for(10ms);  // the writer is waiting for the slot
  BiasedRwLock::SharedHold nested = l.lock_shared();
  EXPECT_TRUE(nested.held);
  EXPECT_EQ(nested.slot, nullptr);  // its slot is the outer hold's
  l.unlock_shared(nested);
  l.unlock_shared(outer);
  writer.join();
}

// Readers check that a writer's two updates are never seen half done, with
// the bias turned on and off all the while; the final count is every write.
// The readers make a fixed number of reads and the writer writes until they
// are done (the word prefers readers, so a writer may wait for them).
TEST(BiasedRwLock, ReadersNeverSeeHalfAWrite) {
  // Widens each side's window, so that a writer that did not wait for a
  // reader would be seen.
  auto dawdle = [] {
    for (int i = 0; i < 1500; ++i) asm volatile("" ::: "memory");
  };
  BiasedRwLock l;
  uint64_t a = 0, b = 0;  // guarded by l
  std::atomic<uint64_t> torn{0}, slot_reads{0};
  std::atomic<int> readers_left{2};
  auto reader = [&] {
    for (int i = 0; i < 50'000; ++i) {
      BiasedRwLock::SharedHold h = l.lock_shared();
      uint64_t seen_a = a;
      dawdle();
      if (seen_a != b) torn.fetch_add(1);
      if (h.slot != nullptr) slot_reads.fetch_add(1);
      l.unlock_shared(h);
      if (i % 64 == 0) std::this_thread::yield();
    }
    readers_left.fetch_sub(1);
  };
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i) threads.emplace_back(reader);
  uint64_t writes = 0;
  std::thread writer([&] {
    while (readers_left.load() > 0) {
      if (writes % 2 == 0 || !l.try_lock()) l.lock();
      ++a;
      dawdle();
      ++b;
      l.unlock();
      // Lets the bias come back now and then.
      if (++writes % 10 == 0) std::this_thread::sleep_for(2ms);
    }
  });
  writer.join();
  for (auto& t : threads) t.join();
  EXPECT_EQ(torn.load(), 0u);
  EXPECT_GT(slot_reads.load(), 0u);  // the bias was really in play
  EXPECT_EQ(a, writes);
  EXPECT_EQ(b, writes);
}

// A poisoned lock refuses readers that would take a slot as well as those
// that take the word.
TEST(PoisonRwLock, PoisonedRefusesSlotReaders) {
  PoisonRwLock l;
  {
    auto warm = l.read();
  }
  {
    auto biased = l.read();
  }
  l.poison();
  EXPECT_THROW({ auto r = l.read(); }, InternalError);
  clear_panicking();
  EXPECT_THROW({ auto w = l.write(); }, InternalError);
  clear_panicking();
}

}  // namespace
}  // namespace vantrel
