#include "service/hub/capture.h"

#include <array>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/process.h"
#include "platform/handle.h"

#include <unistd.h>

namespace norvale::hub {
namespace {

std::vector<std::string> split(const std::vector<std::string>& pieces) {
  std::vector<std::string> lines;
  LineSplitter splitter;
  const auto sink = [&](std::string_view line) { lines.emplace_back(line); };
  for (const std::string& piece : pieces) splitter.feed(piece, sink);
  splitter.finish(sink);
  return lines;
}

// The same stream in every chunking: whole, byte by byte, and cut in pieces of 2 to 7 bytes.
std::vector<std::vector<std::string>> chunkings(const std::string& stream) {
  std::vector<std::vector<std::string>> all{{stream}};
  for (std::size_t size = 1; size <= 7; ++size) {
    std::vector<std::string> pieces;
    for (std::size_t at = 0; at < stream.size(); at += size) pieces.push_back(stream.substr(at, size));
    all.push_back(pieces);
  }
  return all;
}

TEST(LineSplitter, SameLinesWhateverTheChunking) {
  struct Row {
    const char* label;
    std::string stream;
    std::vector<std::string> lines;
  };
  const std::vector<Row> rows{
      Row{"nothing", "", {}},
      Row{"LF and CR LF", "alpha\r\nbeta\n", {"alpha", "beta"}},
      Row{"empty lines", "\n\r\n\n", {"", "", ""}},
      Row{"last line without LF", "one\ntwo", {"one", "two"}},
      Row{"last line ending in CR keeps it", "one\ntwo\r", {"one", "two\r"}},
      Row{"lone CR inside a line stays", "a\rb\n", {"a\rb"}},
      Row{"only the CR before the LF goes", "a\r\r\n", {"a\r"}},
      Row{"CR LF LF", "a\r\n\n", {"a", ""}},
      Row{"lone CR at the very end", "\r", {"\r"}},
      Row{"many lines", "1\n2\n3\n4\n5\n6\n7\n8\n9\n", {"1", "2", "3", "4", "5", "6", "7", "8", "9"}},
      Row{"NUL bytes are data", std::string("a\0b\n", 4), {std::string("a\0b", 3)}},
  };
  for (const Row& row : rows) {
    for (const auto& pieces : chunkings(row.stream)) {
      SCOPED_TRACE(std::string(row.label) + ", pieces of " + std::to_string(pieces.empty() ? 0 : pieces[0].size()));
      EXPECT_EQ(split(pieces), row.lines);
    }
  }
}

TEST(LineSplitter, CrAtAPieceBoundaryBelongsToTheLineEnd) {
  EXPECT_EQ(split({"abc\r", "\ndef\r", "\n"}), (std::vector<std::string>{"abc", "def"}));
  EXPECT_EQ(split({"abc\r", "def\n"}), (std::vector<std::string>{"abc\rdef"}));
}

TEST(LineSplitter, LineLongerThanTheReadBufferIsAssembled) {
  const std::string long_line(3 * CAPTURE_BUFFER_SIZE + 17, 'x');
  const std::string stream = "before\n" + long_line + "\r\nafter\n";
  std::vector<std::string> pieces;
  for (std::size_t at = 0; at < stream.size(); at += CAPTURE_BUFFER_SIZE) {
    pieces.push_back(stream.substr(at, CAPTURE_BUFFER_SIZE));
  }
  EXPECT_EQ(split(pieces), (std::vector<std::string>{"before", long_line, "after"}));
}

// capture_output on a real pipe: writes of arbitrary sizes arrive as entries, invalid UTF-8 is
// replaced and the capture goes on, and a last line without LF is stored at the end of the data.
TEST(CaptureOutput, StoresEveryLineOfAPipeUntilItsEnd) {
  auto pipe = platform::create_capture_pipe();
  ASSERT_TRUE(pipe.ok());
  LogStore store;
  std::thread reader([&store, read_end = std::move(pipe->read_end)]() mutable {
    capture_output(std::move(read_end), store);
  });
  const std::string long_line(CAPTURE_BUFFER_SIZE + 100, 'L');
  const std::vector<std::string> writes{"alpha\r", "\nbe", "ta\n", "bad \xFF\xFE line\n", long_line + "\n",
                                        "\xE2\x82", "\xAC euro\n", "tail\r"};
  const int fd = static_cast<int>(pipe->write_end.get());
  for (const std::string& w : writes) ASSERT_EQ(::write(fd, w.data(), w.size()), static_cast<ssize_t>(w.size()));
  pipe->write_end.close();
  reader.join();
  EXPECT_EQ(store.read(), "alpha\n\nbeta\n\nbad \xEF\xBF\xBD\xEF\xBF\xBD line\n\n" + long_line +
                              "\n\n\xE2\x82\xAC euro\n\ntail\r\n");
}

}  // namespace
}  // namespace norvale::hub
