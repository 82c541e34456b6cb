#include "core/capture.h"

#include <algorithm>
#include <array>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/process.h"
#include "platform/handle.h"
#include "core/utf8_lossy.h"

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

// Lines longer than LOG_ENTRY_MAX come out as consecutive parts of at most that many bytes, cut
// between characters, whatever the pieces they arrive in; together the parts are the line, and making
// them valid UTF-8 one by one gives what the whole line would give (a cut creates no replacement).
TEST(LineSplitter, LongLinesComeInPartsCutBetweenCharacters) {
  constexpr std::size_t MAX = LOG_ENTRY_MAX;
  const std::string euro = "\xE2\x82\xAC";
  const std::string grin = "\xF0\x9F\x98\x80";
  struct Row {
    const char* label;
    std::string stream;
    std::vector<std::string> lines;
  };
  const std::vector<Row> rows{
      Row{"exactly one part", std::string(MAX, 'x') + "\n", {std::string(MAX, 'x')}},
      Row{"one part and its CR LF", std::string(MAX, 'x') + "\r\nnext\n", {std::string(MAX, 'x'), "next"}},
      Row{"one byte over", std::string(MAX + 1, 'x') + "\n", {std::string(MAX, 'x'), "x"}},
      Row{"one byte over, then CR LF", std::string(MAX + 1, 'x') + "\r\n", {std::string(MAX, 'x'), "x"}},
      Row{"three parts and a rest, no LF", std::string(3 * MAX + 5, 'y'),
          {std::string(MAX, 'y'), std::string(MAX, 'y'), std::string(MAX, 'y'), "yyyyy"}},
      Row{"three-byte character across the cut", std::string(MAX - 1, 'x') + euro + "z\n",
          {std::string(MAX - 1, 'x'), euro + "z"}},
      Row{"four-byte character across the cut", std::string(MAX - 2, 'x') + grin + "\n",
          {std::string(MAX - 2, 'x'), grin}},
      Row{"character ending at the cut stays", std::string(MAX - 3, 'x') + euro + "z\n",
          {std::string(MAX - 3, 'x') + euro, "z"}},
      Row{"invalid bytes are cut where they fall", std::string(MAX - 1, 'x') + "\xFF\xFE\n",
          {std::string(MAX - 1, 'x') + "\xFF", "\xFE"}},
      Row{"truncated sequence before ASCII goes whole", std::string(MAX - 1, 'x') + "\xE2(\n",
          {std::string(MAX - 1, 'x'), "\xE2("}},
      Row{"short lines around a long one", "a\n" + std::string(MAX + 2, 'x') + "\nb\n",
          {"a", std::string(MAX, 'x'), "xx", "b"}},
  };
  for (const Row& row : rows) {
    for (const std::size_t size : {row.stream.size(), std::size_t{1}, std::size_t{3}, std::size_t{4099},
                                   CAPTURE_BUFFER_SIZE, MAX + 1}) {
      std::vector<std::string> pieces;
      for (std::size_t at = 0; at < row.stream.size(); at += size) pieces.push_back(row.stream.substr(at, size));
      SCOPED_TRACE(std::string(row.label) + ", pieces of " + std::to_string(size));
      const std::vector<std::string> lines = split(pieces);
      ASSERT_EQ(lines, row.lines);
      std::string parts_repaired;
      std::string whole;
      for (const std::string& line : lines) {
        std::string scratch;
        parts_repaired += to_valid_utf8(line, scratch);
        whole += line;
      }
      std::string scratch;
      EXPECT_EQ(parts_repaired, to_valid_utf8(whole, scratch));
    }
  }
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
  EXPECT_EQ(*store.read(), "alpha\n\nbeta\n\nbad \xEF\xBF\xBD\xEF\xBF\xBD line\n\n" + long_line +
                              "\n\n\xE2\x82\xAC euro\n\ntail\r\n");
}

// A long line of multi-byte characters through the real capture: consecutive entries of at most
// LOG_ENTRY_MAX bytes, each valid UTF-8 without a replacement, together the whole line.
TEST(CaptureOutput, LongLineBecomesConsecutiveValidEntries) {
  auto pipe = platform::create_capture_pipe();
  ASSERT_TRUE(pipe.ok());
  LogStore store;
  std::thread reader([&store, read_end = std::move(pipe->read_end)]() mutable {
    capture_output(std::move(read_end), store);
  });
  std::string line;
  while (line.size() < 3 * LOG_ENTRY_MAX) line += "\xE2\x82\xAC";  // 65536 is no multiple of 3
  const std::string written = line + "\nend\n";
  const int fd = static_cast<int>(pipe->write_end.get());
  for (std::size_t at = 0; at < written.size();) {
    const ssize_t n = ::write(fd, written.data() + at, std::min<std::size_t>(written.size() - at, 10000));
    ASSERT_GT(n, 0);
    at += static_cast<std::size_t>(n);
  }
  pipe->write_end.close();
  reader.join();

  const std::string text = *store.read();
  std::vector<std::string> entries;
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t end = text.find("\n\n", at);
    entries.push_back(text.substr(at, end == std::string::npos ? text.size() - at - 1 : end - at));
    at = end == std::string::npos ? text.size() : end + 2;
  }
  ASSERT_EQ(entries.size(), 5u);
  EXPECT_EQ(entries.back(), "end");
  entries.pop_back();
  std::string joined;
  for (const std::string& entry : entries) {
    EXPECT_LE(entry.size(), LOG_ENTRY_MAX);
    EXPECT_EQ(entry.size() % 3, 0u) << "an entry ends inside a character";
    joined += entry;
  }
  EXPECT_EQ(joined, line);
  EXPECT_EQ(text.find("\xEF\xBF\xBD"), std::string::npos);
}

}  // namespace
}  // namespace norvale::hub
