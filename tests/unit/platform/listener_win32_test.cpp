#include "platform/listener.h"

#include <gtest/gtest.h>

namespace norvale::platform {
namespace {

// The completion port reports a connection its client gave up on with codes of its own, not the
// Windows Sockets ones; they must not pause accepting for a second.
TEST(ListenerWin32, TheCompletionPortsCodesForAGivenUpConnectionAreConnectionErrors) {
  EXPECT_TRUE(is_connection_error(1225));   // ERROR_CONNECTION_REFUSED
  EXPECT_TRUE(is_connection_error(1236));   // ERROR_CONNECTION_ABORTED
  EXPECT_TRUE(is_connection_error(10053));  // WSAECONNABORTED
  EXPECT_FALSE(is_connection_error(10024));  // WSAEMFILE
  EXPECT_FALSE(is_connection_error(10055));  // WSAENOBUFS
}

}  // namespace
}  // namespace norvale::platform
