/*
 * Exercises a job that splits its tasks with a second thread. The tests open the share before
 * starting the job's thread, then call help() on their own thread, which takes tasks until the job
 * calls close(). They check that tasks run once per round, that a failure reaches the sharing
 * thread, and that help() returns when there is nothing to do.
 */
#include "common/work_share.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>
#include <vector>

namespace vantrel {
namespace {

// A job on another thread that shares `rounds` rounds of `n` tasks; the
// test's thread helps.
struct SharedJob {
  WorkShare share;
  std::vector<std::atomic<int>> runs;
  std::vector<std::atomic<int>> helped;

  // Atomics can't be copied or moved, so both vectors get their final size here.
  explicit SharedJob(size_t n) : runs(n), helped(n) {}
};

TEST(WorkShare, EveryTaskRunsOnceAndTheHelperTakesSome) {
  constexpr size_t kTasks = 64;
  SharedJob job(kTasks);
  const auto helper = std::this_thread::get_id();
  // Opening before the thread starts matters: help() does not wait on a share that isn't open, so
  // it could return before the first round.
  job.share.open();
  std::thread filer([&] {
    for (int round = 0; round < 20; ++round) {
      job.share.share(kTasks, [&](size_t i) {
        job.runs[i]++;
        if (std::this_thread::get_id() == helper) job.helped[i]++;
        // Long enough that a waiting helper gets to claim some.
        std::this_thread::sleep_for(std::chrono::microseconds(50));
      });
    }
    // Closing only after the last round keeps the helper available for all 20, then lets help()
    // return.
    job.share.close();
  });
  job.share.help();
  filer.join();
  int helped = 0;
  for (size_t i = 0; i < kTasks; ++i) {
    EXPECT_EQ(job.runs[i].load(), 20) << i;
    helped += job.helped[i].load();
  }
  EXPECT_GT(helped, 0);
}

TEST(WorkShare, WithoutAHelperTheSharingThreadRunsEverything) {
  WorkShare share;
  std::vector<int> ran;
  // The unlocked push_back relies on the tasks running on this thread; the check also fixes their
  // order as ascending.
  share.share(5, [&](size_t i) { ran.push_back(static_cast<int>(i)); });
  EXPECT_EQ(ran, (std::vector<int>{0, 1, 2, 3, 4}));
  // Not open: help() does not wait for anything.
  share.help();
}

TEST(WorkShare, AFailedTaskIsRethrownAfterTheOthersEnd) {
  WorkShare share;
  share.open();
  std::atomic<int> ended{0};
  std::thread filer([&] {
    try {
      share.share(8, [&](size_t i) {
        std::this_thread::sleep_for(std::chrono::microseconds(200));
        // Counted before the throw, so task 3 is included and the total seen in the handler is 8.
        ended++;
        if (i == 3) throw std::runtime_error("task 3");
      });
      ADD_FAILURE() << "share() did not rethrow";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "task 3");
      EXPECT_EQ(ended.load(), 8);
    }
    // Outside the try block, so it is reached whether or not share() threw; without it help()
    // would keep waiting.
    share.close();
  });
  share.help();
  filer.join();
}

TEST(WorkShare, HelpReturnsWhenTheJobEndsWithoutSharing) {
  WorkShare share;
  share.open();
  // close() may run before or after help() begins, and help() must return in both cases.
  std::thread filer([&] { share.close(); });
  share.help();
  filer.join();
}

}  // namespace
}  // namespace vantrel
