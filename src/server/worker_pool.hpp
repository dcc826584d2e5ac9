#pragma once
// The recognition worker pool (`executor`): a fixed number of threads taking jobs in order, and
// as many side threads that run work a job hands over to be done beside it.

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <type_traits>
#include <vector>

namespace vantoria::server {

// Work that a job hands to another thread to run beside it. Whoever claims it first runs it: a
// side thread, or the job itself when it waits before any side thread was free, so the wait
// never depends on a free thread.
class SideTask {
 public:
  explicit SideTask(std::function<void()> fn) : fn_(std::move(fn)) {}
  SideTask(const SideTask&) = delete;
  SideTask& operator=(const SideTask&) = delete;

  // Runs the work unless another thread claimed it; answers whether this call ran it.
  bool try_run() noexcept;
  // Runs the work here unless another thread claimed it, waits for it to end and rethrows its
  // failure.
  void wait();
  // Keeps the work from ever starting when no thread has claimed it yet; otherwise waits for it to
  // end. For a job that failed and no longer needs the work. Never throws.
  void cancel() noexcept;

 private:
  std::function<void()> fn_;
  std::atomic<bool> claimed_{false};
  std::mutex mutex_;
  std::condition_variable cv_;
  bool done_ = false;
  std::exception_ptr error_;
};

class WorkerPool {
 public:
  // Throws ValueError when threads is below 1.
  explicit WorkerPool(int threads);
  // Waits for every job taken, queued ones included.
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  int size() const noexcept { return static_cast<int>(threads_.size()); }
  // Jobs waiting for a thread.
  std::size_t queued() const;

  // Throws RuntimeError "cannot schedule new futures after shutdown" once shut down.
  template <class F>
  auto submit(F&& fn) -> std::future<std::invoke_result_t<F>> {
    using R = std::invoke_result_t<F>;
    auto task = std::make_shared<std::packaged_task<R()>>(std::forward<F>(fn));
    auto future = task->get_future();
    enqueue([task] { (*task)(); });
    return future;
  }

  // Hands task to a free side thread; once the pool is shut down the task is left to its wait().
  void beside(std::shared_ptr<SideTask> task);
  // The pool whose worker thread calls, or null on any other thread.
  static WorkerPool* current() noexcept;

  // Takes no more jobs; with wait, returns once every taken job has run. Without it, running
  // and queued jobs still finish on their threads.
  void shutdown(bool wait);

 private:
  void enqueue(std::function<void()> job);
  void work();
  void side_work();

  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
  std::condition_variable side_cv_;
  std::deque<std::shared_ptr<SideTask>> side_tasks_;
  bool closed_ = false;
  std::vector<std::thread> threads_;
  std::vector<std::thread> side_threads_;
};

}  // namespace vantoria::server
