#include "server/deferred_turns.h"

#include <cstddef>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>
#include <gtest/gtest.h>

namespace norvale::hub {
namespace {

// A task that takes `turns` deferred turns, noting each one it is given.
asio::awaitable<void> deferring_task(asio::io_context& context, std::vector<std::string>& order, int turns) {
  for (int i = 0; i < turns; ++i) {
    co_await take_deferred_turn(context, asio::use_awaitable);
    order.push_back("turn");
  }
}

// Ready work that keeps coming: each handler notes itself and posts the next, `left` more times.
void busy_chain(asio::io_context& context, std::vector<std::string>& order, int left) {
  asio::post(context, [&context, &order, left] {
    order.push_back("busy");
    if (left > 1) busy_chain(context, order, left - 1);
  });
}

std::vector<std::string> run_on_worker(int turns, int busy) {
  asio::io_context context(1);
  std::vector<std::string> order;
  asio::co_spawn(context, deferring_task(context, order, turns), asio::detached);
  busy_chain(context, order, busy);
  run_worker(context);  // returns once the task and the chain are done: nothing keeps it running
  return order;
}

std::size_t count_busy_before_turn(const std::vector<std::string>& order, std::size_t turn) {
  std::size_t busy = 0, seen = 0;
  for (const auto& entry : order) {
    if (entry == "turn" && ++seen == turn) return busy;
    if (entry == "busy") ++busy;
  }
  return busy;
}

TEST(DeferredTurns, EveryReadyHandlerRunsBeforeATurnWhenThereAreFewerThanTheBound) {
  // The chain is always ready: a turn taken behind a plain post would come after one of its handlers.
  const auto order = run_on_worker(1, 10);
  ASSERT_EQ(order.size(), 11u);
  EXPECT_EQ(order.back(), "turn");
}

TEST(DeferredTurns, WorkThatKeepsComingHoldsATurnBackByTheBoundOnly) {
  constexpr int TURNS = 5;
  const auto order = run_on_worker(TURNS, 1000);
  ASSERT_EQ(order.size(), 1000u + TURNS);
  for (std::size_t turn = 1; turn <= TURNS; ++turn) {
    // One handler more than the bound: the first one the chain runs is the one posted with the task.
    EXPECT_LE(count_busy_before_turn(order, turn), turn * (HANDLERS_PER_DEFERRED_TURN + 1)) << "turn " << turn;
    EXPECT_GE(count_busy_before_turn(order, turn), turn * HANDLERS_PER_DEFERRED_TURN - 1) << "turn " << turn;
  }
}

TEST(DeferredTurns, ATurnIsAPlainPostOnAnIoContextTheLoopDoesNotDrive) {
  asio::io_context context(1);
  std::vector<std::string> order;
  asio::co_spawn(context, deferring_task(context, order, 3), asio::detached);
  busy_chain(context, order, 2);
  context.run();
  EXPECT_EQ(order, (std::vector<std::string>{"busy", "turn", "busy", "turn", "turn"}));
}

TEST(DeferredTurns, TurnsStillWaitingWhenTheWorkerStopsAreDroppedWithItsTasks) {
  struct Alive {
    std::shared_ptr<int> count;
  };
  auto count = std::make_shared<int>(0);
  {
    asio::io_context context(1);
    auto keep = asio::make_work_guard(context);
    for (int i = 0; i < 3; ++i) {
      asio::co_spawn(context,
                     [&context, held = Alive{count}]() -> asio::awaitable<void> {
                       co_await take_deferred_turn(context, asio::use_awaitable);
                       ADD_FAILURE() << "a turn came after the stop";
                     },
                     asio::detached);
    }
    // The tasks start and queue their turns; the stop comes before the loop finds time for them.
    asio::post(context, [&context] { asio::post(context, [&context] { context.stop(); }); });
    std::thread worker([&context] { run_worker(context); });
    worker.join();
    EXPECT_EQ(count.use_count(), 4);
    EXPECT_EQ(asio::use_service<DeferredTurns>(context).waiting(), 3u);
  }
  EXPECT_EQ(count.use_count(), 1);  // every task's frame was destroyed with the io_context
}

}  // namespace
}  // namespace norvale::hub
