// WorkShare: lets a thread that waits for another's job run part of it.
//
// A bulk add hands each plan to a filing thread (job_thread.h) and then
// waits for it, once it has prepared the next plan. Filing a plan ends with
// independent pieces of work, one per attribute map; the filing thread
// offers them here (share()) and the waiting thread takes some of them
// (help()) until the job ends (close()). With the preparing thread faster
// than the filing one, this is what keeps both cores busy.
//
// A round: the owner open()s the share before it hands the job over; the job
// may share() any number of times and close()s the share when it ends,
// however it ends; the owner's help() returns then. help() on a share that
// is not open returns at once, so an owner whose job runs inline (no thread)
// simply does not open it.
//
// Invariants: the tasks of one share() each run once, on the sharing thread
// or on a helper; share() returns only when all of them have ended.
//
// Thread safety: open() and help() are the owner's; share() and close() the
// job's; all may run concurrently. Tasks run on either thread and must not
// wait for the interpreter lock (the helper has released it; see
// job_thread.h for the filing thread).
#ifndef VANTREL_COMMON_WORK_SHARE_H_
#define VANTREL_COMMON_WORK_SHARE_H_

#include <condition_variable>
#include <cstddef>
#include <exception>
#include <mutex>

#include "absl/functional/function_ref.h"

namespace vantrel {

class WorkShare {
 public:
  WorkShare() = default;
  WorkShare(const WorkShare&) = delete;
  WorkShare& operator=(const WorkShare&) = delete;

  // Opens a round: help() waits for tasks until close().
  void open();
  // Runs task(0), ..., task(n - 1), each once, here and on a helper, taking
  // them in that order; returns once all have ended. Rethrows the first
  // exception a task threw, after the others have ended.
  void share(size_t n, absl::FunctionRef<void(size_t)> task);
  // Ends the round: help() returns.
  void close();
  // Runs shared tasks until the round ends; returns at once when no round
  // is open.
  void help();

 private:
  // Runs unclaimed tasks. REQUIRES: `lock` holds mutex_.
  void work(std::unique_lock<std::mutex>& lock);

  std::mutex mutex_;
  std::condition_variable changed_;
  // All guarded by mutex_.
  bool open_ = false;
  // The tasks being shared, or null; lives on the sharing thread's stack.
  const absl::FunctionRef<void(size_t)>* task_ = nullptr;
  size_t count_ = 0;
  size_t next_ = 0;
  size_t unfinished_ = 0;
  std::exception_ptr error_;
};

}  // namespace vantrel

#endif  // VANTREL_COMMON_WORK_SHARE_H_
