#include "server/idle_release.h"

#include <atomic>
#include <chrono>

#include <asio/io_context.hpp>
#include <gtest/gtest.h>

namespace norvale::hub {
namespace {

constexpr auto QUIET = std::chrono::milliseconds(20);

std::atomic<int> releases{0};
void count_release() noexcept { ++releases; }

class IdleReleaseTest : public ::testing::Test {
 protected:
  IdleReleaseTest() { releases = 0; }

  asio::io_context context_;
  std::shared_ptr<IdleRelease> idle_ = IdleRelease::create(context_.get_executor(), count_release, QUIET);
};

// Clients that connect one at a time bring the count to zero after each; that must not cost a
// release each.
TEST_F(IdleReleaseTest, ConnectionsThatComeAndGoOneAtATimeReleaseOnceAfterTheLast) {
  for (int i = 0; i < 100; ++i) {
    idle_->opened();
    idle_->closed();
  }
  EXPECT_EQ(releases, 0);
  context_.run();  // returns once nothing is pending any more
  EXPECT_EQ(releases, 1);
}

TEST_F(IdleReleaseTest, AConnectionOpenWhenTheQuietSpellEndsPostponesTheReleaseUntilItEnds) {
  idle_->opened();
  idle_->closed();
  context_.run_one();  // the timer is set
  idle_->opened();
  context_.run();
  EXPECT_EQ(releases, 0);

  idle_->closed();
  context_.restart();
  context_.run();
  EXPECT_EQ(releases, 1);
}

TEST_F(IdleReleaseTest, AConnectionThatCameAndWentDuringTheQuietSpellStartsItAnew) {
  const auto start = std::chrono::steady_clock::now();
  idle_->opened();
  idle_->closed();
  context_.run_one();  // the timer is set
  idle_->opened();
  idle_->closed();
  context_.run();
  EXPECT_EQ(releases, 1);
  // Timers never end early, so this cannot fail for a slow machine.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 2 * QUIET);
}

}  // namespace
}  // namespace norvale::hub
