/*
 * Drops the bytes each write accepted from the front of the view and loops until none remain or a
 * write fails.
 */
#include "platform/standard_error.h"

#include <unistd.h>

#include <cerrno>

namespace norvale::platform {

void write_standard_error(std::string_view text) noexcept {
  while (!text.empty()) {
    const ssize_t written = ::write(STDERR_FILENO, text.data(), text.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return;
    }
    text.remove_prefix(static_cast<std::size_t>(written));
  }
}

}  // namespace norvale::platform
