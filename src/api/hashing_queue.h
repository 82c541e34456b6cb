#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

namespace norvale::hub {

inline constexpr std::size_t MAX_HASHING_THREADS = 4;

// How many threads hash on a machine with `logical_processors` (0: unknown): one fewer than the
// processors, so that hashing never holds all of them and the workers always have one to answer
// on whatever the scheduler makes of a lowered priority (Wine ignores it); at least one, and at most
// MAX_HASHING_THREADS, since more only hash more large files at once.
std::size_t hashing_thread_count(unsigned logical_processors) noexcept;

// Work that a HashingQueue runs a step at a time.
class SlicedTask {
 public:
  // Runs the next step. Returns true once the task is done. Steps of one task never run at once.
  virtual bool step() noexcept = 0;
  // What is still to do, in bytes to hash; read between steps, under the queue's lock.
  virtual std::uint64_t remaining() const noexcept = 0;
  // Called once, on a queue thread, after the step that returned true; the queue keeps no reference
  // to the task afterwards, so this may destroy it.
  virtual void finished() noexcept = 0;

 protected:
  ~SlicedTask() = default;
};

// The hashing lane: a few threads that run the tasks queued on it one step at a time, each time the
// step of the task with the least work left (earliest queued among equals); a task whose step is not
// its last goes back into the queue. A start of a small file therefore waits for at most one step
// of each thread, never for the whole hash of a large file that was queued or begun before it; the
// largest files are hashed last, as they would be anyway under a fair share, and while files keep
// arriving that are smaller, a large one waits for them.
class HashingQueue {
 public:
  // Starts `threads` threads (at least one is needed; a failure to start any throws
  // std::system_error); each calls `prepare_thread` once before its first step.
  HashingQueue(std::size_t threads, void (*prepare_thread)() noexcept);
  // Waits until every task submitted has finished, then ends the threads.
  ~HashingQueue();
  HashingQueue(const HashingQueue&) = delete;
  HashingQueue& operator=(const HashingQueue&) = delete;

  // Queues `task`, which must stay alive until its finished(). Throws std::bad_alloc when short of
  // memory for the queue (the task is not queued then). Any thread.
  void submit(SlicedTask& task);

  std::size_t thread_count() const { return threads_.size(); }

 private:
  struct Entry {
    std::uint64_t remaining;
    std::uint64_t order;
    SlicedTask* task;
  };
  // The heap keeps the entry to run next at the front.
  static bool runs_later(const Entry& a, const Entry& b) noexcept;

  void run(void (*prepare_thread)() noexcept) noexcept;

  std::mutex mutex_;
  std::condition_variable ready_;
  std::vector<Entry> queue_;  // a heap ordered by runs_later
  std::uint64_t next_order_ = 0;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace norvale::hub
