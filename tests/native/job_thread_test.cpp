/*
 * Checks that a JobThread runs one job at a time off its owner's thread, with finish() as the
 * point where results and exceptions reach the owner.
 */
#include "common/job_thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>
#include <vector>

namespace vantrel {
namespace {

TEST(JobThread, RunsEachJobOffTheOwnersThreadInOrder) {
  JobThread jobs;
  std::vector<int> ran;
  std::vector<std::thread::id> where;
  for (int k = 0; k < 100; ++k) {
    jobs.start([&ran, &where, k] {
      ran.push_back(k);
      where.push_back(std::this_thread::get_id());
    });
    // Holds even if the short job has already returned: busy() stays true until finish() is
    // called.
    EXPECT_TRUE(jobs.busy());
    jobs.finish();
    EXPECT_FALSE(jobs.busy());
  }
  // The vectors have no lock, so these reads rely on finish() ordering the job's writes before
  // them.
  ASSERT_EQ(ran.size(), 100u);
  for (int k = 0; k < 100; ++k) {
    EXPECT_EQ(ran[k], k);
    EXPECT_NE(where[k], std::this_thread::get_id());
  }
}

TEST(JobThread, OverlapsWithTheOwner) {
  JobThread jobs;
  std::atomic<bool> owner_waiting{false};
  std::atomic<bool> seen{false};
  // The job can only end once the owner has gone on past start().
  jobs.start([&] {
    while (!owner_waiting.load()) std::this_thread::yield();
    seen = true;
  });
  // If start() ran the job inline, this store would never be reached and the test would hang.
  owner_waiting = true;
  jobs.finish();
  EXPECT_TRUE(seen.load());
}

TEST(JobThread, FinishRethrowsWhatTheJobThrewAndTheThreadGoesOn) {
  JobThread jobs;
  jobs.start([] { throw std::runtime_error("filing failed"); });
  try {
    jobs.finish();
    FAIL() << "finish() did not rethrow";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "filing failed");
  }
  int value = 0;
  jobs.start([&value] { value = 7; });
  jobs.finish();
  EXPECT_EQ(value, 7);
}

TEST(JobThread, EndingWaitsForTheJobInProgress) {
  std::atomic<bool> finished{false};
  {
    // Declared after the flag and in an inner scope, so its destructor runs before the flag is
    // read.
    JobThread jobs;
    jobs.start([&finished] {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      finished = true;
    });
  }
  EXPECT_TRUE(finished.load());
}

}  // namespace
}  // namespace vantrel
