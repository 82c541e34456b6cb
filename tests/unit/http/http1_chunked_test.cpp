/*
 * Feeds chunked HTTP bodies to ChunkedDecoder and checks the status, the decoded bytes and the
 * stopping point. decode runs one input through a fresh decoder in pieces of a chosen size, so the
 * state carried between feed calls is tested as much as the grammar. The table test then demands
 * the same outcome however the input is cut.
 */
#include "http/http1_chunked.h"

#include <string>
#include <utility>
#include <string_view>

#include <gtest/gtest.h>

namespace norvale::hub {
namespace {

using Status = ChunkedDecoder::Status;

struct Outcome {
  Status status = Status::NeedMore;
  std::size_t consumed = 0;
  std::string body;
};

// Stops at the first answer other than NeedMore, or when the input runs out, which leaves NeedMore
// as the outcome. One growing body serves all pieces, so limit holds for the whole body: with
// limit 4, chunks of 2 and 3 bytes end in TooLarge with abcd.
Outcome decode(std::string_view in, std::size_t limit, std::size_t piece) {
  ChunkedDecoder decoder;
  Outcome out;
  std::size_t at = 0;
  while (true) {
    const std::string_view part = in.substr(at, piece);
    const ChunkedDecoder::Step step = decoder.feed(part, out.body, limit);
    // step.consumed counts from the start of this piece; adding at makes it an offset into the
    // whole input.
    out.consumed = at + step.consumed;
    out.status = step.status;
    if (step.status != Status::NeedMore) {
      if (step.status == Status::Invalid) {
        EXPECT_FALSE(decoder.error().empty());
      }
      return out;
    }
    EXPECT_EQ(step.consumed, part.size()) << "NeedMore must take every byte";
    at += part.size();
    if (at >= in.size()) return out;
  }
}

TEST(ChunkedDecoder, DecodesWholeAndInPieces) {
  struct Row {
    const char* label;
    std::string_view in;
    std::size_t limit;
    Status status;
    std::string_view body;
    std::size_t consumed;  // where decoding stopped (Done, TooLarge)
  };
  // Sizes are bounded by significant hex digits: fifteen f after zeros are accepted, while 1 with
  // fifteen zeros, 2^60, is Invalid although 64 bits could hold it. In the row one byte past the
  // limit, 3 bytes of size line and 4 of data give consumed 7.
  const Row rows[] = {
      {"two chunks", "3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n", 100, Status::Done, "abcde", 20},
      {"hex sizes, both cases", "a\r\n0123456789\r\nA\r\n0123456789\r\n0\r\n\r\n", 100, Status::Done, "01234567890123456789", 35},
      {"empty body", "0\r\n\r\n", 100, Status::Done, "", 5},
      {"leading zeros", "0003\r\nabc\r\n000\r\n\r\n", 100, Status::Done, "abc", 18},
      {"sixteen digits, one significant", "0000000000000001\r\nx\r\n0\r\n\r\n", 100, Status::Done, "x", 26},
      {"seventeen zeros before the size", "000000000000000002\r\nxy\r\n00000000000000000000\r\n\r\n", 100, Status::Done, "xy", 48},
      {"fifteen significant digits after zeros", "000fffffffffffffff\r\nab", 100, Status::NeedMore, "ab", 22},
      {"extensions ignored", "3;name=\"v\"\r\nabc\r\n0;last\r\n\r\n", 100, Status::Done, "abc", 27},
      {"trailers ignored", "1\r\nx\r\n0\r\nA: b\r\nC: d\r\n\r\n", 100, Status::Done, "x", 23},
      {"next request stays unread", "1\r\nx\r\n0\r\n\r\nGET / HTTP/1.1\r\n", 100, Status::Done, "x", 11},
      {"body exactly at the limit", "4\r\nabcd\r\n0\r\n\r\n", 4, Status::Done, "abcd", 14},
      {"one byte past the limit", "5\r\nabcde\r\n0\r\n\r\n", 4, Status::TooLarge, "abcd", 7},
      {"past the limit in a later chunk", "2\r\nab\r\n3\r\ncde\r\n0\r\n\r\n", 4, Status::TooLarge, "abcd", 12},
      {"truncated in data", "5\r\nab", 100, Status::NeedMore, "ab", 5},
      {"truncated before trailer end", "0\r\nA: b\r\n", 100, Status::NeedMore, "", 9},
      {"not hex", "g\r\n", 100, Status::Invalid, "", 0},
      {"empty size", "\r\n", 100, Status::Invalid, "", 0},
      {"size overflow", "1000000000000000\r\n", 100, Status::Invalid, "", 15},
      {"size overflow after zeros", "0001000000000000000\r\n", 100, Status::Invalid, "", 18},
      {"data longer than size", "2\r\nabc\r\n", 100, Status::Invalid, "ab", 5},
      {"bare LF after size", "1\nx\r\n0\r\n\r\n", 100, Status::Invalid, "", 1},
      {"CTL in extension", "1;\x01\r\nx\r\n0\r\n\r\n", 100, Status::Invalid, "", 2},
      {"bare LF in trailer", "0\r\nA: b\n\r\n", 100, Status::Invalid, "", 7},
      {"junk after the last CR", "0\r\n\rX", 100, Status::Invalid, "", 4},
  };
  for (const Row& row : rows) {
    // The first size exceeds the input, so it goes in whole; 1 and 3 put cuts inside size lines,
    // CR LF pairs and data.
    for (std::size_t piece : {row.in.size() + 1, std::size_t{1}, std::size_t{3}}) {
      SCOPED_TRACE(std::string(row.label) + ", pieces of " + std::to_string(piece));
      const Outcome out = decode(row.in, row.limit, piece);
      EXPECT_EQ(out.status, row.status);
      EXPECT_EQ(out.body, row.body);
      // An Invalid row's consumed is not compared, but its body is: bytes decoded before the fault
      // stay, as ab does when the data is longer than its size.
      if (row.status != Status::Invalid) {
        EXPECT_EQ(out.consumed, row.consumed);
      }
    }
  }
}

TEST(ChunkedDecoder, LeadingZerosCountTowardTheMetadataBound) {
  // Any number of leading zeros is a valid size, but a size line must end some time.
  for (const auto& [zeros, status] : {std::pair{ChunkedDecoder::MAX_METADATA_BYTES, Status::Done},
                                      std::pair{ChunkedDecoder::MAX_METADATA_BYTES + 2, Status::Invalid}}) {
    SCOPED_TRACE(zeros);
    // The chunk holds one byte, far below the limit of 100, so the length of the size line alone
    // decides the status.
    const std::string in = std::string(zeros, '0') + "1\r\nx\r\n0\r\n\r\n";
    EXPECT_EQ(decode(in, 100, 4'096).status, status);
  }
}

}  // namespace
}  // namespace norvale::hub
