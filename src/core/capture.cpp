#include "core/capture.h"

#include <array>
#include <span>
#include <vector>

#include "platform/file.h"
#include "core/utf8_lossy.h"

namespace norvale::hub {

void capture_output(platform::UniqueHandle read_end, LogStore& store) {
  std::array<std::byte, CAPTURE_BUFFER_SIZE> buffer;
  LineSplitter lines;
  std::vector<std::string_view> batch;
  std::array<std::string, LOG_CAPACITY> scratch;
  const auto collect = [&batch](std::string_view line) { batch.push_back(line); };
  const auto store_batch = [&] {
    // Only the lines that will stay in the store need to be checked; the rest are evicted at once.
    const std::size_t first = batch.size() > LOG_CAPACITY ? batch.size() - LOG_CAPACITY : 0;
    // A line that is not valid UTF-8 is kept with replacement characters rather than ending the
    // capture: one stray byte must not silence the core for the rest of its life.
    for (std::size_t i = first; i < batch.size(); ++i) batch[i] = to_valid_utf8(batch[i], scratch[i - first]);
    store.append_all(std::span<const std::string_view>(batch).subspan(first));
    batch.clear();
    // A replaced line can be three times as long as it came; such a buffer is not kept for the
    // ordinary lines that follow.
    for (std::string& text : scratch) {
      if (text.capacity() > CAPTURE_BUFFER_SIZE) std::string().swap(text);
    }
  };
  for (;;) {
    auto count = platform::read_some(read_end.get(), buffer);
    if (!count) return;  // the unfinished line is dropped; nothing is logged about the error
    if (*count == 0) {
      lines.finish(collect);
      store_batch();
      return;
    }
    lines.feed(std::string_view(reinterpret_cast<const char*>(buffer.data()), *count), collect);
    store_batch();
  }
}

}  // namespace norvale::hub
