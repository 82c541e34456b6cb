#include "api/hashing_queue.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace norvale::hub {
namespace {

constexpr std::uint64_t MIB = 1024 * 1024;

void nothing_to_prepare() noexcept {}

// What ran, in order, across all tasks: one name per step.
class StepLog {
 public:
  void add(const std::string& name) {
    const std::lock_guard lock(mutex_);
    steps_.push_back(name);
  }
  std::vector<std::string> steps() {
    const std::lock_guard lock(mutex_);
    return steps_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> steps_;
};

// A file of `size` bytes hashed a MiB per step. With a gate, its first step waits until the gate
// opens, and says when it has begun: a hashing thread held by a large file, deterministically.
class FakeHash final : public SlicedTask {
 public:
  FakeHash(std::string name, std::uint64_t size, StepLog& log, std::shared_future<void> gate = {})
      : name_(std::move(name)), left_(size), log_(log), gate_(std::move(gate)) {}

  bool step() noexcept override {
    log_.add(name_);
    if (gate_.valid()) {
      begun_.set_value();
      gate_.wait();
      gate_ = {};
    }
    left_ -= std::min(left_, MIB);
    return left_ == 0;
  }
  std::uint64_t remaining() const noexcept override { return left_; }
  void finished() noexcept override { done_.set_value(); }

  std::future<void> begun() { return begun_.get_future(); }
  void wait_done() { done_.get_future().wait(); }

 private:
  std::string name_;
  std::uint64_t left_;
  StepLog& log_;
  std::shared_future<void> gate_;
  std::promise<void> begun_;
  std::promise<void> done_;
};

std::size_t first_step_of(const std::vector<std::string>& steps, const std::string& name) {
  return static_cast<std::size_t>(std::find(steps.begin(), steps.end(), name) - steps.begin());
}

std::size_t last_step_of(const std::vector<std::string>& steps, const std::string& name) {
  return static_cast<std::size_t>(steps.rend() - std::find(steps.rbegin(), steps.rend(), name) - 1);
}

// The single thread is inside the first step of a 256 MiB hash, and seven more are queued, when the
// start of a 300 KB core asks for its hash: it runs right after the step in progress, before any
// other step of a large file.
TEST(HashingQueue, SmallFileIsHashedBeforeTheLargeOnesQueuedOrBegunBeforeIt) {
  StepLog log;
  std::promise<void> open_gate;
  std::vector<std::unique_ptr<FakeHash>> large;
  {
    HashingQueue queue(1, nothing_to_prepare);
    large.push_back(std::make_unique<FakeHash>("large0", 4 * MIB, log, open_gate.get_future().share()));
    std::future<void> begun = large[0]->begun();
    queue.submit(*large[0]);
    begun.wait();
    for (int i = 1; i < 8; ++i) {
      large.push_back(std::make_unique<FakeHash>("large" + std::to_string(i), 4 * MIB, log));
      queue.submit(*large.back());
    }
    FakeHash small("small", 300 * 1000, log);
    queue.submit(small);
    open_gate.set_value();
    small.wait_done();
    for (auto& task : large) task->wait_done();
  }
  const std::vector<std::string> steps = log.steps();
  ASSERT_EQ(steps.size(), 8u * 4 + 1);
  EXPECT_EQ(steps[0], "large0");
  EXPECT_EQ(steps[1], "small");
}

// Among files of different sizes submitted together, each file's hash ends before that of any larger
// one, whatever the order of submission; files of equal size go in the order they came.
TEST(HashingQueue, LessLeftToHashGoesFirstAndEqualsInTheirOrder) {
  StepLog log;
  std::promise<void> open_gate;
  struct Row {
    const char* name;
    std::uint64_t size;
  };
  const std::array rows{Row{"64 MiB", 64 * MIB}, Row{"1 MiB", MIB}, Row{"8 MiB a", 8 * MIB},
                        Row{"3 MiB", 3 * MIB},   Row{"8 MiB b", 8 * MIB}};
  {
    HashingQueue queue(1, nothing_to_prepare);
    // Holds the thread until all are queued, so that the order does not depend on timing.
    FakeHash holder("holder", MIB, log, open_gate.get_future().share());
    std::future<void> begun = holder.begun();
    queue.submit(holder);
    begun.wait();
    std::vector<std::unique_ptr<FakeHash>> tasks;
    for (const Row& row : rows) {
      tasks.push_back(std::make_unique<FakeHash>(row.name, row.size, log));
      queue.submit(*tasks.back());
    }
    open_gate.set_value();
    for (auto& task : tasks) task->wait_done();
  }
  const std::vector<std::string> steps = log.steps();
  const std::array order{"1 MiB", "3 MiB", "8 MiB a", "8 MiB b", "64 MiB"};
  for (std::size_t i = 0; i + 1 < order.size(); ++i) {
    SCOPED_TRACE(std::string(order[i]) + " before " + order[i + 1]);
    EXPECT_LT(last_step_of(steps, order[i]), first_step_of(steps, order[i + 1]));
  }
}

// Each thread runs the steps of whatever task is next, so two threads hash two files at once, and
// the destructor waits for every submitted task to finish.
TEST(HashingQueue, SeveralThreadsShareTheQueueAndTheEndWaitsForAllTasks) {
  StepLog log;
  std::promise<void> open_gate;
  const std::shared_future<void> gate = open_gate.get_future().share();
  FakeHash first("first", 2 * MIB, log, gate);
  FakeHash second("second", 2 * MIB, log, gate);
  FakeHash third("third", 2 * MIB, log);
  {
    HashingQueue queue(2, nothing_to_prepare);
    EXPECT_EQ(queue.thread_count(), 2u);
    std::future<void> first_begun = first.begun();
    std::future<void> second_begun = second.begun();
    queue.submit(first);
    queue.submit(second);
    // Both threads are inside a step at once; with one thread the second would wait for ever, so the
    // wait is bounded (generously: this is no measure of speed) and the gate opened either way.
    first_begun.wait();
    const bool both = second_begun.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
    queue.submit(third);
    open_gate.set_value();
    EXPECT_TRUE(both);
  }
  EXPECT_EQ(log.steps().size(), 6u);
}

TEST(HashingThreadCount, LeavesAProcessorToTheWorkers) {
  struct Row {
    unsigned processors;
    std::size_t threads;
  };
  const std::array rows{Row{0, 1}, Row{1, 1}, Row{2, 1}, Row{3, 2}, Row{4, 3}, Row{5, 4}, Row{64, 4}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.processors);
    EXPECT_EQ(hashing_thread_count(row.processors), row.threads);
  }
}

}  // namespace
}  // namespace norvale::hub
