/*
 * Runs jobs on a fixed set of threads and lets a running job share out part of its work without
 * risk of deadlock. Jobs and side tasks wait in two queues under one mutex and one closed flag,
 * each queue with its own condition variable. The two kinds of thread end differently: workers
 * drain their queue after closing, while side threads stop at once, because an unclaimed side task
 * is run by whoever waits for it.
 */
#include "server/worker_pool.hpp"

#include "common/errors.hpp"

namespace vantoria::server {

namespace {
// Set only by work(), so current() gives null on the side threads too.
thread_local WorkerPool* t_current = nullptr;
}  // namespace

bool SideTask::try_run() noexcept {
  // The atomic exchange lets exactly one caller see false, so the work runs at most once however
  // many threads try.
  if (claimed_.exchange(true)) return false;
  std::exception_ptr error;
  try {
    fn_();
  } catch (...) {
    error = std::current_exception();
  }
  {
    std::lock_guard lock(mutex_);
    // The failure and the done flag change under one lock, so a waiter that sees done_ also sees
    // the error.
    error_ = std::move(error);
    done_ = true;
  }
  cv_.notify_all();
  return true;
}

void SideTask::wait() {
  // Runs the work on this thread if nobody has claimed it; otherwise the call returns at once and
  // the wait below covers the thread that did.
  try_run();
  std::unique_lock lock(mutex_);
  cv_.wait(lock, [this] { return done_; });
  if (error_) std::rethrow_exception(error_);
}

void SideTask::cancel() noexcept {
  std::unique_lock lock(mutex_);
  // Claiming without running shuts out later try_run calls. done_ must still be set, or a later
  // wait() would block for ever.
  if (!claimed_.exchange(true)) {
    done_ = true;
    lock.unlock();
    cv_.notify_all();
    return;
  }
  cv_.wait(lock, [this] { return done_; });
}

WorkerPool::WorkerPool(int threads) {
  if (threads < 1) throw ValueError("max_workers must be greater than 0");
  threads_.reserve(static_cast<std::size_t>(threads));
  side_threads_.reserve(static_cast<std::size_t>(threads));
  // The threads start here and use the mutex, queues and flag at once, which works because the
  // header declares those members before the thread vectors.
  for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { work(); });
  for (int i = 0; i < threads; ++i) side_threads_.emplace_back([this] { side_work(); });
}

WorkerPool* WorkerPool::current() noexcept { return t_current; }

void WorkerPool::beside(std::shared_ptr<SideTask> task) {
  {
    std::lock_guard lock(mutex_);
    // The task is dropped without an error: its holder's wait() then runs it.
    if (closed_) return;
    side_tasks_.push_back(std::move(task));
  }
  side_cv_.notify_one();
}

void WorkerPool::side_work() {
  for (;;) {
    std::shared_ptr<SideTask> task;
    {
      std::unique_lock lock(mutex_);
      side_cv_.wait(lock, [this] { return closed_ || !side_tasks_.empty(); });
      if (closed_) return;  // what is left is run by its waiters
      task = std::move(side_tasks_.front());
      side_tasks_.pop_front();
    }
    // Does nothing when the job has already claimed the task, so a stale entry in the queue costs
    // only a look.
    task->try_run();
  }
}

WorkerPool::~WorkerPool() { shutdown(true); }

std::size_t WorkerPool::queued() const {
  std::lock_guard lock(mutex_);
  return jobs_.size();
}

void WorkerPool::enqueue(std::function<void()> job) {
  {
    std::lock_guard lock(mutex_);
    if (closed_) throw RuntimeError("cannot schedule new futures after shutdown");
    jobs_.push_back(std::move(job));
  }
  cv_.notify_one();
}

void WorkerPool::work() {
  t_current = this;
  for (;;) {
    std::function<void()> job;
    {
      std::unique_lock lock(mutex_);
      cv_.wait(lock, [this] { return closed_ || !jobs_.empty(); });
      // An empty queue after the wait means the pool is closed. With jobs left the thread goes on,
      // so closing does not lose queued work.
      if (jobs_.empty()) return;
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    job();
  }
}

void WorkerPool::shutdown(bool wait) {
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
    side_tasks_.clear();
  }
  cv_.notify_all();
  side_cv_.notify_all();
  if (!wait) return;
  for (auto* group : {&threads_, &side_threads_}) {
    for (auto& t : *group) {
      // Threads joined by an earlier shutdown are passed over, so the destructor can follow an
      // explicit shutdown(true).
      if (!t.joinable()) continue;
      // A job that drops the last reference to its own pool cannot join itself.
      if (t.get_id() == std::this_thread::get_id()) {
        t.detach();
      } else {
        t.join();
      }
    }
  }
}

}  // namespace vantoria::server
