// JobThread: a thread of its own that runs one job at a time for its owner.
//
// A bulk add alternates two steps per plan: preparing, which needs the
// interpreter lock, and filing, which runs on native data without it. With a
// second thread filing one plan while the owner prepares the next, the two
// steps overlap on two cores. The owner hands over a job (`start`), goes on
// with its own work, and collects the job's end (`finish`) before handing
// over the next one.
//
// When no thread can be made, jobs run on the owner's thread, inside
// finish(): the owner's calls are the same either way, and so is where the
// job runs with respect to the interpreter lock (never inside start()).
//
// Invariants: at most one job is handed over and not yet finished.
//
// Thread safety: start() and finish() are the owner's, called from one
// thread at a time. A job must not wait for the interpreter lock: the owner
// may hold it while the job runs (finish() waits for the job and is called
// without it).
#ifndef VANTREL_COMMON_JOB_THREAD_H_
#define VANTREL_COMMON_JOB_THREAD_H_

#include <condition_variable>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>

namespace vantrel {

class JobThread {
 public:
  // Starts the thread; without one (the system refused it) jobs run inline.
  JobThread();
  // Waits for the job in progress, if any, and ends the thread.
  ~JobThread();
  JobThread(const JobThread&) = delete;
  JobThread& operator=(const JobThread&) = delete;

  // Hands `job` over. REQUIRES: no job handed over and not yet finished.
  void start(std::function<void()> job);
  // Waits until the job handed over has run; rethrows what it threw.
  // REQUIRES: a job was handed over and not yet finished.
  void finish();
  // True between start() and finish().
  bool busy() const { return busy_; }
  // False when jobs run inline, in finish().
  bool threaded() const { return thread_.joinable(); }

 private:
  void loop();

  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable done_;
  // Guarded by mutex_.
  std::function<void()> job_;
  bool ended_ = false;
  bool stopping_ = false;
  std::exception_ptr error_;
  // The owner's.
  bool busy_ = false;
  std::thread thread_;
};

}  // namespace vantrel

#endif  // VANTREL_COMMON_JOB_THREAD_H_
