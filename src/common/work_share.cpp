/*
 * Splits indexed tasks between the sharing thread and its helpers. Claims and counts change under
 * one mutex, which is let go while a task runs. One condition variable announces new tasks, the
 * last task's end and the closing.
 */
#include "common/work_share.h"

#include <utility>

namespace vantrel {

void WorkShare::open() {
  std::lock_guard<std::mutex> lock(mutex_);
  open_ = true;
}

void WorkShare::share(size_t n, absl::FunctionRef<void(size_t)> task) {
  std::unique_lock<std::mutex> lock(mutex_);
  task_ = &task;
  count_ = n;
  next_ = 0;
  unfinished_ = n;
  error_ = nullptr;
  changed_.notify_all();
  work(lock);
  // With n = 2 and a helper on task 1, next_ is 2 but unfinished_ stays 1 until that task ends.
  changed_.wait(lock, [this] { return unfinished_ == 0; });
  task_ = nullptr;
  if (error_ != nullptr) std::rethrow_exception(std::exchange(error_, nullptr));
}

void WorkShare::close() {
  std::lock_guard<std::mutex> lock(mutex_);
  open_ = false;
  changed_.notify_all();
}

void WorkShare::help() {
  std::unique_lock<std::mutex> lock(mutex_);
  while (true) {
    changed_.wait(lock, [this] {
      return !open_ || (task_ != nullptr && next_ < count_);
    });
    if (task_ != nullptr && next_ < count_) {
      work(lock);
    } else {
      return;
    }
  }
}

void WorkShare::work(std::unique_lock<std::mutex>& lock) {
  while (task_ != nullptr && next_ < count_) {
    const size_t i = next_++;
    // Stays valid without the lock: share() cannot return while this task counts as unfinished.
    const absl::FunctionRef<void(size_t)>& task = *task_;
    lock.unlock();
    std::exception_ptr error;
    try {
      task(i);
    } catch (...) {
      error = std::current_exception();
    }
    lock.lock();
    if (error != nullptr && error_ == nullptr) error_ = std::move(error);
    if (--unfinished_ == 0) changed_.notify_all();
  }
}

}  // namespace vantrel
