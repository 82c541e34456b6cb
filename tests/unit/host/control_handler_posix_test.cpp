#include "host/control_handler.h"

#include <gtest/gtest.h>

namespace norvale::host {
namespace {

// POSIX only: there a status report on a handle no dispatcher issued fails cleanly (6), which is the
// one way a test process can make the stopped report fail. (Windows documents the same failure, but
// Wine's SetServiceStatus dereferences such a handle and crashes.)
TEST(ControlHandlerDeathTest, StopEndsTheProcessWithZeroWhenTheStoppedReportFails) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  ASSERT_FALSE(platform::set_service_status(platform::ServiceStatusHandle{1}, STOPPED_STATUS).ok());
  EXPECT_EXIT(
      {
        keep_status_handle(platform::ServiceStatusHandle{1});
        control_handler(1, 0, nullptr, nullptr);
      },
      testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace norvale::host
