#include "service/hub/capture.h"

#include <array>
#include <span>

#include "platform/file.h"
#include "service/hub/utf8_lossy.h"

namespace norvale::hub {

void capture_output(platform::UniqueHandle read_end, LogStore& store) {
  std::array<std::byte, CAPTURE_BUFFER_SIZE> buffer;
  LineSplitter lines;
  std::string scratch;
  // A line that is not valid UTF-8 is kept with replacement characters rather than ending the
  // capture: one stray byte must not silence the core for the rest of its life.
  const auto keep = [&](std::string_view line) { store.append(to_valid_utf8(line, scratch)); };
  for (;;) {
    auto count = platform::read_some(read_end.get(), buffer);
    if (!count) return;  // the unfinished line is dropped; nothing is logged about the error
    if (*count == 0) {
      lines.finish(keep);
      return;
    }
    lines.feed(std::string_view(reinterpret_cast<const char*>(buffer.data()), *count), keep);
  }
}

}  // namespace norvale::hub
