#pragma once
// The recognition worker pool (`executor`): a fixed number of threads taking jobs in order.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <type_traits>
#include <vector>

namespace vantoria::server {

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

  // Takes no more jobs; with wait, returns once every taken job has run. Without it, running
  // and queued jobs still finish on their threads.
  void shutdown(bool wait);

 private:
  void enqueue(std::function<void()> job);
  void work();

  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
  bool closed_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace vantoria::server
