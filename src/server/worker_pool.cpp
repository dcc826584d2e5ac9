#include "server/worker_pool.hpp"

#include "common/errors.hpp"

namespace vantoria::server {

WorkerPool::WorkerPool(int threads) {
  if (threads < 1) throw ValueError("max_workers must be greater than 0");
  threads_.reserve(static_cast<std::size_t>(threads));
  for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { work(); });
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
  for (;;) {
    std::function<void()> job;
    {
      std::unique_lock lock(mutex_);
      cv_.wait(lock, [this] { return closed_ || !jobs_.empty(); });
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
  }
  cv_.notify_all();
  if (!wait) return;
  for (auto& t : threads_) {
    if (!t.joinable()) continue;
    // A job that drops the last reference to its own pool cannot join itself.
    if (t.get_id() == std::this_thread::get_id()) {
      t.detach();
    } else {
      t.join();
    }
  }
}

}  // namespace vantoria::server
