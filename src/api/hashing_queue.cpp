#include "api/hashing_queue.h"

#include <algorithm>
#include <system_error>
#include <tuple>

namespace norvale::hub {

std::size_t hashing_thread_count(unsigned logical_processors) noexcept {
  const std::size_t others = logical_processors > 1 ? logical_processors - 1 : 1;
  return std::min(others, MAX_HASHING_THREADS);
}

HashingQueue::HashingQueue(std::size_t threads, void (*prepare_thread)() noexcept) {
  threads_.reserve(threads);
  try {
    for (std::size_t i = 0; i < threads; ++i) threads_.emplace_back([this, prepare_thread] { run(prepare_thread); });
  } catch (const std::system_error&) {
    // Fewer threads hash fewer files at once, which is all; none cannot hash at all.
    if (threads_.empty()) throw;
  }
  if (threads_.empty()) throw std::system_error(std::make_error_code(std::errc::invalid_argument), "no thread");
}

HashingQueue::~HashingQueue() {
  {
    const std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  ready_.notify_all();
  for (std::thread& thread : threads_) thread.join();
}

bool HashingQueue::runs_later(const Entry& a, const Entry& b) noexcept {
  return std::tie(a.remaining, a.order) > std::tie(b.remaining, b.order);
}

void HashingQueue::submit(SlicedTask& task) {
  {
    const std::lock_guard lock(mutex_);
    // Grown here, so that putting a task back after its step never needs memory: the queue then holds
    // at most as many entries as it did when that task was taken out.
    queue_.push_back(Entry{task.remaining(), next_order_++, &task});
    std::push_heap(queue_.begin(), queue_.end(), runs_later);
  }
  ready_.notify_one();
}

void HashingQueue::run(void (*prepare_thread)() noexcept) noexcept {
  prepare_thread();
  std::unique_lock lock(mutex_);
  while (true) {
    ready_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
    // A thread that finds the queue empty while another still runs a step leaves the rest to that one.
    if (queue_.empty()) return;
    std::pop_heap(queue_.begin(), queue_.end(), runs_later);
    Entry entry = queue_.back();
    queue_.pop_back();
    lock.unlock();
    const bool done = entry.task->step();
    if (done) entry.task->finished();
    lock.lock();
    if (done) continue;
    entry.remaining = entry.task->remaining();
    queue_.push_back(entry);
    std::push_heap(queue_.begin(), queue_.end(), runs_later);
  }
}

}  // namespace norvale::hub
