#include "platform/listener.h"

#include <asio/error.hpp>
#include <gtest/gtest.h>

namespace norvale::platform {
namespace {

// The accept loop accepts again at once after a connection error and pauses a second after anything
// else; the values are the runtime's own, as its accept reports them on this system.
TEST(Listener, OnlyTheFailuresOfOneConnectionCountAsConnectionErrors) {
  struct Row {
    const char* label;
    int value;
    bool connection_error;
  };
  const Row rows[] = {
      {"aborted", asio::error::connection_aborted, true},
      {"reset", asio::error::connection_reset, true},
      {"refused", asio::error::connection_refused, true},
      {"out of descriptors", asio::error::no_descriptors, false},
      {"out of buffer space", asio::error::no_buffer_space, false},
      {"out of memory", asio::error::no_memory, false},
      {"not a socket", asio::error::not_socket, false},
      {"would block", asio::error::would_block, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    EXPECT_EQ(is_connection_error(row.value), row.connection_error);
  }
}

}  // namespace
}  // namespace norvale::platform
