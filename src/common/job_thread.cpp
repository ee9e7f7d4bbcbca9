#include "common/job_thread.h"

#include <system_error>
#include <utility>

namespace vantrel {

JobThread::JobThread() {
  try {
    thread_ = std::thread([this] { loop(); });
  } catch (const std::system_error&) {
    // Jobs run inline instead.
  }
}

JobThread::~JobThread() {
  if (!thread_.joinable()) return;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_one();
  thread_.join();
}

void JobThread::start(std::function<void()> job) {
  busy_ = true;
  if (!thread_.joinable()) {
    job_ = std::move(job);
    return;
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    job_ = std::move(job);
    ended_ = false;
    error_ = nullptr;
  }
  wake_.notify_one();
}

void JobThread::finish() {
  busy_ = false;
  if (!thread_.joinable()) {
    std::function<void()> job = std::exchange(job_, nullptr);
    job();
    return;
  }
  std::unique_lock<std::mutex> lock(mutex_);
  done_.wait(lock, [this] { return ended_; });
  if (error_ != nullptr) std::rethrow_exception(std::exchange(error_, nullptr));
}

void JobThread::loop() {
  std::unique_lock<std::mutex> lock(mutex_);
  while (true) {
    // A job handed over before the owner let go of the thread still runs.
    wake_.wait(lock, [this] { return job_ != nullptr || stopping_; });
    if (job_ == nullptr) return;
    std::function<void()> job = std::exchange(job_, nullptr);
    lock.unlock();
    std::exception_ptr error;
    try {
      job();
    } catch (...) {
      error = std::current_exception();
    }
    // What the job captured goes before the owner hears of its end.
    job = nullptr;
    lock.lock();
    error_ = std::move(error);
    ended_ = true;
    done_.notify_one();
  }
}

}  // namespace vantrel
