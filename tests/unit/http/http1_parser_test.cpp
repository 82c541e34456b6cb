/*
 * Checks the HTTP/1 request head parser through its two entrances: parse_request_head, which
 * judges a buffer from its first byte on each call, and HeadParser, which keeps its place between
 * calls. Tables of valid and invalid heads go through both, whole and cut into pieces, and must
 * give the same answer each time. Two helpers do the cutting: parse_byte_by_byte reports how many
 * bytes an answer needed, and feed_in_pieces acts as a connection that drops what the parser hands
 * back. Further tests cover size limits, resumption, empty lines before the request and option
 * lists.
 */
#include "http/http1_parser.h"

#include <algorithm>
#include <array>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

namespace norvale::hub {
namespace {

using namespace std::string_view_literals;

// Feeds `request` growing one byte at a time: every proper prefix must answer NeedMore (a complete
// head cannot be recognised early, an invalid one only once its fault has arrived), and the whole
// must give the same answer as feeding it at once.
ParseResult parse_byte_by_byte(std::string_view request, RequestHead& head, std::size_t& first_answer_at) {
  for (std::size_t len = 0; len <= request.size(); ++len) {
    const ParseResult r = parse_request_head(request.substr(0, len), head);
    if (r.status != ParseStatus::NeedMore) {
      first_answer_at = len;
      return r;
    }
  }
  // One more than the longest prefix means that no prefix got an answer, a value no real answer
  // can give.
  first_answer_at = request.size() + 1;
  return ParseResult{};
}

// Feeds `request` to one HeadParser in pieces of `piece` bytes, as a connection does: each call sees
// everything received so far except the empty lines an earlier NeedMore handed back.
struct Fed {
  ParseResult result;
  std::size_t handed_back = 0;  // bytes dropped before the buffer of the last call
  std::size_t most_kept = 0;    // the largest buffer any call was given
};

// Returns at the first Complete or Invalid, or with NeedMore once the input is used up. Each
// buffer is a window onto request that starts after the bytes handed back and grows by piece,
// clamped at the end so that the last piece may be shorter.
Fed feed_in_pieces(std::string_view request, std::size_t piece, RequestHead& head) {
  HeadParser parser;
  Fed fed;
  std::size_t end = 0;
  while (true) {
    end = std::min(end + piece, request.size());
    const std::string_view buffer = request.substr(fed.handed_back, end - fed.handed_back);
    fed.most_kept = std::max(fed.most_kept, buffer.size());
    fed.result = parser.parse(buffer, head);
    if (fed.result.status != ParseStatus::NeedMore || end == request.size()) return fed;
    // On NeedMore, consumed counts the empty lines the caller may drop. The addition comes after
    // the return above, so the last call's consumed is not in handed_back; the full count of bytes
    // taken is handed_back plus result.consumed.
    fed.handed_back += fed.result.consumed;
  }
}

struct ValidRow {
  const char* label;
  std::string_view request;
  std::string_view method;
  std::string_view path;
  HttpVersion version;
  BodyFraming framing;
  // 0 unless framing is ContentLength; a length field of 0 and no length field at all differ only
  // in framing.
  std::uint64_t content_length;
  std::size_t fields;
  bool keep_alive;
  bool expect_continue;
};

// The path loses its query and, in absolute form, scheme and authority, but %69 is not decoded;
// CONNECT h:1 has an empty path. Lengths may repeat if equal: 5 and then 5, 5 give 5. The largest
// length accepted is 18446744073709551615, 2^64 - 1, and INVALID holds the next number. keep_alive
// follows the version unless Connection says otherwise, and close beats keep-alive.
const ValidRow VALID[] = {
    {"simple GET", "GET /ping HTTP/1.1\r\nHost: x\r\n\r\n", "GET", "/ping", HttpVersion::Http11, BodyFraming::None, 0, 1, true, false},
    {"no fields", "GET / HTTP/1.1\r\n\r\n", "GET", "/", HttpVersion::Http11, BodyFraming::None, 0, 0, true, false},
    {"query stripped", "GET /ping?x=1&y HTTP/1.1\r\n\r\n", "GET", "/ping", HttpVersion::Http11, BodyFraming::None, 0, 0, true, false},
    {"HTTP/1.0 closes", "GET /ping HTTP/1.0\r\n\r\n", "GET", "/ping", HttpVersion::Http10, BodyFraming::None, 0, 0, false, false},
    {"HTTP/1.0 keep-alive", "GET / HTTP/1.0\r\nConnection: Keep-Alive\r\n\r\n", "GET", "/", HttpVersion::Http10, BodyFraming::None, 0, 1, true, false},
    {"HTTP/1.1 close in list", "GET / HTTP/1.1\r\nConnection: upgrade, CLOSE\r\n\r\n", "GET", "/", HttpVersion::Http11, BodyFraming::None, 0, 1, false, false},
    {"close wins over keep-alive", "GET / HTTP/1.0\r\nConnection: keep-alive\r\nConnection: close\r\n\r\n", "GET", "/", HttpVersion::Http10, BodyFraming::None, 0, 2, false, false},
    {"content-length", "POST /start HTTP/1.1\r\nContent-Length: 12\r\n\r\n", "POST", "/start", HttpVersion::Http11, BodyFraming::ContentLength, 12, 1, true, false},
    {"content-length zero", "POST /stop HTTP/1.1\r\ncontent-length: 0\r\n\r\n", "POST", "/stop", HttpVersion::Http11, BodyFraming::ContentLength, 0, 1, true, false},
    {"identical duplicate lengths", "POST / HTTP/1.1\r\nContent-Length: 5\r\nContent-Length: 5, 5\r\n\r\n", "POST", "/", HttpVersion::Http11, BodyFraming::ContentLength, 5, 2, true, false},
    {"largest length", "POST / HTTP/1.1\r\nContent-Length: 18446744073709551615\r\n\r\n", "POST", "/", HttpVersion::Http11, BodyFraming::ContentLength, 18446744073709551615u, 1, true, false},
    {"chunked", "POST /start HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n", "POST", "/start", HttpVersion::Http11, BodyFraming::Chunked, 0, 1, true, false},
    {"chunked in any case, with a parameter", "POST / HTTP/1.1\r\nTransfer-Encoding: Chunked ;x=y\r\n\r\n", "POST", "/", HttpVersion::Http11, BodyFraming::Chunked, 0, 1, true, false},
    {"expect 100-continue", "POST /start HTTP/1.1\r\nExpect: 100-Continue\r\nContent-Length: 2\r\n\r\n", "POST", "/start", HttpVersion::Http11, BodyFraming::ContentLength, 2, 2, true, true},
    {"expect ignored on 1.0", "POST /start HTTP/1.0\r\nExpect: 100-continue\r\n\r\n", "POST", "/start", HttpVersion::Http10, BodyFraming::None, 0, 1, false, false},
    {"OWS around value, empty value", "GET / HTTP/1.1\r\nA: \t v \t\r\nB:\r\n\r\n", "GET", "/", HttpVersion::Http11, BodyFraming::None, 0, 2, true, false},
    {"obs-text in value", "GET / HTTP/1.1\r\nA: caf\xc3\xa9\r\n\r\n", "GET", "/", HttpVersion::Http11, BodyFraming::None, 0, 1, true, false},
    {"leading empty line", "\r\n\r\nGET /ping HTTP/1.1\r\n\r\n", "GET", "/ping", HttpVersion::Http11, BodyFraming::None, 0, 0, true, false},
    {"absolute form", "GET http://127.0.0.1:47890/ping?q HTTP/1.1\r\n\r\n", "GET", "/ping", HttpVersion::Http11, BodyFraming::None, 0, 0, true, false},
    {"absolute form without path", "GET http://h HTTP/1.1\r\n\r\n", "GET", "/", HttpVersion::Http11, BodyFraming::None, 0, 0, true, false},
    {"asterisk form", "OPTIONS * HTTP/1.1\r\n\r\n", "OPTIONS", "*", HttpVersion::Http11, BodyFraming::None, 0, 0, true, false},
    {"authority form for CONNECT", "CONNECT h:1 HTTP/1.1\r\n\r\n", "CONNECT", "", HttpVersion::Http11, BodyFraming::None, 0, 0, true, false},
    {"odd but valid method token", "M-SEARCH! /p%69ng HTTP/1.1\r\n\r\n", "M-SEARCH!", "/p%69ng", HttpVersion::Http11, BodyFraming::None, 0, 0, true, false},
};

TEST(Http1Parser, ParsesValidHeadsWholeAndByteByByte) {
  for (const ValidRow& row : VALID) {
    SCOPED_TRACE(row.label);
    // The next request's bytes after the head must not be taken.
    const std::string buffer = std::string(row.request) + "NEXT";
    RequestHead head;
    const ParseResult whole = parse_request_head(buffer, head);
    ASSERT_EQ(whole.status, ParseStatus::Complete);
    EXPECT_EQ(whole.consumed, row.request.size());
    EXPECT_EQ(head.method, row.method);
    EXPECT_EQ(head.path, row.path);
    EXPECT_EQ(head.version, row.version);
    EXPECT_EQ(head.framing, row.framing);
    EXPECT_EQ(head.content_length, row.content_length);
    EXPECT_EQ(head.field_count, row.fields);
    EXPECT_EQ(head.keep_alive(), row.keep_alive);
    EXPECT_EQ(head.expect_continue, row.expect_continue);

    std::size_t at = 0;
    RequestHead again;
    // Fed without NEXT, so the last prefix is the whole head: an answer at row.request.size()
    // shows that each shorter prefix gave NeedMore.
    const ParseResult split = parse_byte_by_byte(row.request, again, at);
    EXPECT_EQ(split.status, ParseStatus::Complete);
    EXPECT_EQ(at, row.request.size()) << "answered before the empty line arrived";

    for (const std::size_t piece : {std::size_t{1}, std::size_t{3}}) {
      SCOPED_TRACE("one parser, pieces of " + std::to_string(piece));
      RequestHead resumed;
      const Fed fed = feed_in_pieces(buffer, piece, resumed);
      ASSERT_EQ(fed.result.status, ParseStatus::Complete);
      // Rows with leading empty lines split the count: the lines handed back earlier and the bytes
      // consumed by the last call add up to the head. NEXT may already be in the buffer and must
      // stay out of the sum.
      EXPECT_EQ(fed.handed_back + fed.result.consumed, row.request.size());
      EXPECT_EQ(resumed.method, row.method);
      EXPECT_EQ(resumed.path, row.path);
      // The target and the field contents have no column in the table, so the head parsed whole
      // serves as the reference.
      EXPECT_EQ(resumed.target, head.target);
      EXPECT_EQ(resumed.framing, row.framing);
      EXPECT_EQ(resumed.content_length, row.content_length);
      EXPECT_EQ(resumed.field_count, row.fields);
      for (std::size_t f = 0; f < row.fields; ++f) {
        EXPECT_EQ(resumed.fields[f].name, head.fields[f].name);
        EXPECT_EQ(resumed.fields[f].value, head.fields[f].value);
      }
      EXPECT_EQ(resumed.keep_alive(), row.keep_alive);
      EXPECT_EQ(resumed.expect_continue, row.expect_continue);
    }
  }
}

TEST(Http1Parser, FieldsAreViewsWithTrimmedValues) {
  // Only outer white space is cut: the value of X-Thing becomes "a b", with its inner space kept.
  const std::string_view request = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Thing:  a b \r\nEmpty:\r\n\r\n";
  RequestHead head;
  ASSERT_EQ(parse_request_head(request, head).status, ParseStatus::Complete);
  ASSERT_EQ(head.headers().size(), 3u);
  EXPECT_EQ(head.fields[0].name, "Host");
  EXPECT_EQ(head.fields[0].value, "127.0.0.1");
  EXPECT_EQ(head.fields[1].name, "X-Thing");
  EXPECT_EQ(head.fields[1].value, "a b");
  EXPECT_EQ(head.fields[2].value, "");
  // The value's address must lie within request, which a copy would not satisfy.
  EXPECT_GE(head.fields[1].value.data(), request.data());
  EXPECT_LT(head.fields[1].value.data(), request.data() + request.size());
  // The field was sent as X-Thing, so the lookup must ignore case.
  ASSERT_NE(find_header(head.headers(), "x-thing"), nullptr);
}

struct InvalidRow {
  const char* label;
  std::string_view request;
  std::uint16_t status;
};

// Each of these is refused with 400; 414 and 431 come from the tests of size limits below. The sv
// suffix keeps the NUL and what follows it, where a plain literal would end the view just before
// the NUL. 18446744073709551616 is 2^64, one more than the length accepted above.
// Transfer-Encoding passes only as a single chunked on HTTP/1.1 without Content-Length, which
// leaves one way to find the body's end.
const InvalidRow INVALID[] = {
    {"empty method", " / HTTP/1.1\r\n\r\n", 400},
    {"NUL in method", "G\0T / HTTP/1.1\r\n\r\n"sv, 400},
    {"separator in method", "GE(T / HTTP/1.1\r\n\r\n", 400},
    {"two spaces after method", "GET  / HTTP/1.1\r\n\r\n", 400},
    {"tab after method", "GET\t/ HTTP/1.1\r\n\r\n", 400},
    {"HTTP/0.9 line", "GET /\r\n\r\n", 400},
    {"non-ASCII target", "GET /caf\xc3\xa9 HTTP/1.1\r\n\r\n", 400},
    {"DEL in target", "GET /\x7f HTTP/1.1\r\n\r\n", 400},
    {"relative target", "GET ping HTTP/1.1\r\n\r\n", 400},
    {"authority form for GET", "GET h:1 HTTP/1.1\r\n\r\n", 400},
    {"absolute form without authority", "GET http:///x HTTP/1.1\r\n\r\n", 400},
    {"bad scheme", "GET 1ttp://h/ HTTP/1.1\r\n\r\n", 400},
    {"HTTP/2.0", "GET / HTTP/2.0\r\n\r\n", 400},
    {"HTTP/1.2", "GET / HTTP/1.2\r\n\r\n", 400},
    {"lower-case version", "GET / http/1.1\r\n\r\n", 400},
    {"the HTTP/2 preface", "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n", 400},
    {"space after version", "GET / HTTP/1.1 \r\n\r\n", 400},
    {"bare LF after request line", "GET / HTTP/1.1\n\r\n", 400},
    {"bare LF after field", "GET / HTTP/1.1\r\nA: b\n\r\n", 400},
    {"CR alone before request line", "\rGET / HTTP/1.1\r\n\r\n", 400},
    {"CR alone after empty lines", "\r\n\r\n\rGET / HTTP/1.1\r\n\r\n", 400},
    {"space before colon", "GET / HTTP/1.1\r\nHost : x\r\n\r\n", 400},
    {"empty field name", "GET / HTTP/1.1\r\n: x\r\n\r\n", 400},
    {"no colon", "GET / HTTP/1.1\r\nHost\r\n\r\n", 400},
    {"obs-fold", "GET / HTTP/1.1\r\nA: b\r\n c\r\n\r\n", 400},
    {"white space before first field", "GET / HTTP/1.1\r\n\tA: b\r\n\r\n", 400},
    {"NUL in value", "GET / HTTP/1.1\r\nA: b\0c\r\n\r\n"sv, 400},
    {"DEL in value", "GET / HTTP/1.1\r\nA: b\x7f\r\n\r\n", 400},
    {"CR in value", "GET / HTTP/1.1\r\nA: b\rc\r\n\r\n", 400},
    {"content-length not digits", "POST / HTTP/1.1\r\nContent-Length: 1a\r\n\r\n", 400},
    {"content-length signed", "POST / HTTP/1.1\r\nContent-Length: +1\r\n\r\n", 400},
    {"content-length empty", "POST / HTTP/1.1\r\nContent-Length: \r\n\r\n", 400},
    {"content-length overflow", "POST / HTTP/1.1\r\nContent-Length: 18446744073709551616\r\n\r\n", 400},
    {"content-length differing", "POST / HTTP/1.1\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\n", 400},
    {"content-length differing in a list", "POST / HTTP/1.1\r\nContent-Length: 5, 6\r\n\r\n", 400},
    {"content-length empty list element", "POST / HTTP/1.1\r\nContent-Length: 5,\r\n\r\n", 400},
    {"transfer-encoding gzip only", "POST / HTTP/1.1\r\nTransfer-Encoding: gzip\r\n\r\n", 400},
    {"a coding before chunked", "POST / HTTP/1.1\r\nTransfer-Encoding: gzip, chunked\r\n\r\n", 400},
    {"a coding before chunked, in its own field", "POST / HTTP/1.1\r\nTransfer-Encoding: gzip\r\nTransfer-Encoding: Chunked\r\n\r\n", 400},
    {"identity before chunked", "POST / HTTP/1.1\r\nTransfer-Encoding: identity, chunked\r\n\r\n", 400},
    {"chunked not last", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked, gzip\r\n\r\n", 400},
    {"chunked twice", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n", 400},
    {"transfer-encoding empty", "POST / HTTP/1.1\r\nTransfer-Encoding: \r\n\r\n", 400},
    {"transfer-encoding on HTTP/1.0", "POST / HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n", 400},
    {"transfer-encoding with length", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\nContent-Length: 3\r\n\r\n", 400},
    {"length with transfer-encoding", "POST / HTTP/1.1\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n", 400},
};

TEST(Http1Parser, RefusesInvalidHeadsWholeAndByteByByte) {
  for (const InvalidRow& row : INVALID) {
    SCOPED_TRACE(row.label);
    RequestHead head;
    const ParseResult whole = parse_request_head(row.request, head);
    EXPECT_EQ(whole.status, ParseStatus::Invalid);
    EXPECT_EQ(whole.error_status, row.status);
    std::size_t at = 0;
    const ParseResult split = parse_byte_by_byte(row.request, head, at);
    EXPECT_EQ(split.status, ParseStatus::Invalid);
    EXPECT_EQ(split.error_status, row.status);
    // One-byte pieces make HeadParser stop and resume at each position before the fault, and the
    // refusal must not depend on that. head is reused from the parses above, so leftovers in it
    // must not matter either.
    const Fed fed = feed_in_pieces(row.request, 1, head);
    EXPECT_EQ(fed.result.status, ParseStatus::Invalid);
    EXPECT_EQ(fed.result.error_status, row.status);
  }
}

TEST(Http1Parser, RefusesAFaultAsSoonAsItArrives) {
  struct Row {
    const char* label;
    std::string_view request;
    std::size_t answered_at;
  };
  // answered_at is the length of the prefix that ends with the bad byte. For the fold, the request
  // line takes 16 bytes and A: b with its CR LF takes 6, so 22 bytes are still fine, and the space
  // at 23 turns the next line into a continuation.
  const Row rows[] = {
      {"bad method byte", "G@", 2},
      {"bad version byte", "GET / HTTP/2", 12},
      {"obs-fold seen at the continuation", "GET / HTTP/1.1\r\nA: b\r\n ", 23},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    RequestHead head;
    std::size_t at = 0;
    const ParseResult r = parse_byte_by_byte(row.request, head, at);
    EXPECT_EQ(r.status, ParseStatus::Invalid);
    EXPECT_EQ(at, row.answered_at);
  }
}

// length is the exact size of the target: resize pads /ping/ with a, or cuts it if length is below
// 6. An empty tail leaves the request line unfinished.
std::string request_with_target_length(std::size_t length, std::string_view tail = " HTTP/1.1\r\n\r\n") {
  std::string target = "/ping/";
  target.resize(length, 'a');
  return "GET " + target + std::string(tail);
}

std::string request_with_fields(std::size_t count) {
  std::string request = "GET /ping HTTP/1.1\r\n";
  // Names count from 0, so X-Field-99 is the 100th field and X-Field-100 the 101st.
  for (std::size_t i = 0; i < count; ++i) request += "X-Field-" + std::to_string(i) + ": v\r\n";
  return request + "\r\n";
}

TEST(Http1Parser, LimitsAtAndOnePastEachBound) {
  struct Row {
    const char* label;
    std::string request;
    ParseStatus status;
    std::uint16_t error_status;
  };
  // Longer than READ_BUFFER_MAX by its 19 opening bytes, and without an ending; the rows below cut
  // it to the length they need.
  const std::string big_field = "GET / HTTP/1.1\r\nX: " + std::string(READ_BUFFER_MAX, 'v');
  std::string fits_buffer = "GET / HTTP/1.1\r\nX: ";
  // The 4 bytes left out are the closing CR LF CR LF, so the whole head has exactly
  // READ_BUFFER_MAX bytes.
  fits_buffer += std::string(READ_BUFFER_MAX - fits_buffer.size() - 4, 'v') + "\r\n\r\n";
  // A head that ends at the last allowed byte is accepted; one that fills the buffer without
  // ending gets 431, since no further byte could complete it, and one byte less is still NeedMore.
  // The target's limit holds even before its line has ended, so an endless target is refused with
  // 414 rather than waited for.
  const Row rows[] = {
      {"target of 65,534 bytes", request_with_target_length(MAX_REQUEST_TARGET), ParseStatus::Complete, 0},
      {"target of 65,535 bytes", request_with_target_length(MAX_REQUEST_TARGET + 1), ParseStatus::Invalid, 414},
      {"target of 65,535 bytes, line not ended", request_with_target_length(MAX_REQUEST_TARGET + 1, ""), ParseStatus::Invalid, 414},
      {"target of 65,534 bytes, line not ended", request_with_target_length(MAX_REQUEST_TARGET, ""), ParseStatus::NeedMore, 0},
      {"100 fields", request_with_fields(100), ParseStatus::Complete, 0},
      {"101 fields", request_with_fields(101), ParseStatus::Invalid, 431},
      {"head of exactly the largest buffer", fits_buffer, ParseStatus::Complete, 0},
      {"no head end within the largest buffer", big_field.substr(0, READ_BUFFER_MAX), ParseStatus::Invalid, 431},
      {"one byte short of the largest buffer", big_field.substr(0, READ_BUFFER_MAX - 1), ParseStatus::NeedMore, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    RequestHead head;
    const ParseResult r = parse_request_head(row.request, head);
    EXPECT_EQ(r.status, row.status);
    EXPECT_EQ(r.error_status, row.error_status);
    // The limits apply to the head as a whole, not to one call, so one-byte pieces must end the
    // same way.
    const Fed fed = feed_in_pieces(row.request, 1, head);
    EXPECT_EQ(fed.result.status, row.status);
    EXPECT_EQ(fed.result.error_status, row.error_status);
  }
  RequestHead head;
  ASSERT_EQ(parse_request_head(request_with_fields(100), head).status, ParseStatus::Complete);
  EXPECT_EQ(head.field_count, 100u);
  EXPECT_EQ(head.fields[99].name, "X-Field-99");
}

TEST(Http1Parser, LimitsAnswerOnlyOnceTheBoundIsCrossed) {
  // The 414 comes with the 65,535th target byte and the 431 with the first byte of the 101st field
  // line; one byte earlier the head is still merely incomplete.
  struct Row {
    const char* label;
    std::string request;
    std::size_t answered_at;
    std::uint16_t status;
  };
  const std::string fields = request_with_fields(101);
  // answered_at is a prefix length. GET and its space take 4 bytes, so the first target byte past
  // the limit is the last of 4 + MAX_REQUEST_TARGET + 1. rfind gives the offset where the 101st
  // field line starts, and adding 1 takes in its first byte.
  const Row rows[] = {
      {"target", request_with_target_length(MAX_REQUEST_TARGET + 1), 4 + MAX_REQUEST_TARGET + 1, 414},
      {"fields", fields, fields.rfind("X-Field-100") + 1, 431},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    RequestHead head;
    EXPECT_EQ(parse_request_head(std::string_view(row.request).substr(0, row.answered_at - 1), head).status,
              ParseStatus::NeedMore);
    const ParseResult r = parse_request_head(std::string_view(row.request).substr(0, row.answered_at), head);
    EXPECT_EQ(r.status, ParseStatus::Invalid);
    EXPECT_EQ(r.error_status, row.status);
  }
}

TEST(Http1Parser, ResumesWhereItStopped) {
  // Each row changes, after the first call, a byte that call has already judged, into one that makes
  // the head invalid. A parser that resumes never looks at it again and completes; one that starts
  // over from the beginning of the head would refuse it (and spend time quadratic in the pieces).
  struct Row {
    const char* label;
    std::string_view first;  // what the first call sees
    std::string_view then;   // what the second call sees: the same bytes, one of them changed, and more
  };
  // One byte differs in each row: the E of GET, the i of /ping, the major version 1, or the colon
  // after A. The last row's first call has already seen C, the byte that ends the field line
  // before it by showing that no fold follows.
  const Row rows[] = {
      {"method", "GET /pi", "G@T /ping HTTP/1.1\r\n\r\n"},
      {"target", "GET /ping HT", "GET /p\x01ng HTTP/1.1\r\n\r\n"},
      {"version", "GET / HTTP/1.1\r\n", "GET / HTTP/9.1\r\n\r\n"},
      {"an ended field line", "GET / HTTP/1.1\r\nA: b\r\nC", "GET / HTTP/1.1\r\nA\x01 b\r\nC: d\r\n\r\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    ASSERT_NE(row.then.substr(0, row.first.size()), row.first) << "the change must lie within the first call's bytes";
    HeadParser parser;
    RequestHead head;
    ASSERT_EQ(parser.parse(row.first, head).status, ParseStatus::NeedMore);
    const ParseResult r = parser.parse(row.then, head);
    EXPECT_EQ(r.status, ParseStatus::Complete);
    EXPECT_EQ(r.consumed, row.then.size());
    // The control: a parse from the first byte sees the changed byte and refuses it, so Complete
    // above can only come from resuming.
    EXPECT_EQ(parse_request_head(row.then, head).status, ParseStatus::Invalid) << "the change is a fault";
  }
}

TEST(Http1Parser, EmptyLinesBeforeTheRequestLineAreHandedBack) {
  // 200,000 empty lines cost the caller no buffer, yet count toward the head's size limit as if kept.
  struct Row {
    const char* label;
    std::size_t empty_lines;
    std::string_view after;
    ParseStatus status;
    std::uint16_t error_status;
  };
  const std::string_view request = "GET /ping HTTP/1.1\r\n\r\n";
  // Each empty line is 2 bytes. With an even READ_BUFFER_MAX, (READ_BUFFER_MAX - 2) / 2 lines and
  // a G make READ_BUFFER_MAX - 1 bytes, still NeedMore, while READ_BUFFER_MAX / 2 lines reach the
  // limit and give 431 although the caller holds next to nothing. The lone CR is refused once G
  // shows that no LF follows.
  const Row rows[] = {
      {"many, then a request", 200'000, request, ParseStatus::Complete, 0},
      {"up to one byte short of the limit", (READ_BUFFER_MAX - 2) / 2, "G", ParseStatus::NeedMore, 0},
      {"up to the limit", READ_BUFFER_MAX / 2, "", ParseStatus::Invalid, 431},
      {"then a lone CR", 1'000, "\rG", ParseStatus::Invalid, 400},
  };
  for (const Row& row : rows) {
    std::string bytes;
    for (std::size_t k = 0; k < row.empty_lines; ++k) bytes += "\r\n";
    bytes += row.after;
    // The odd sizes 1 and 7 let cuts fall between CR and LF, so the parser must cope with half an
    // empty line at the end of a buffer.
    for (const std::size_t piece : {std::size_t{1}, std::size_t{7}, std::size_t{4'096}}) {
      SCOPED_TRACE(std::string(row.label) + ", pieces of " + std::to_string(piece));
      RequestHead head;
      const Fed fed = feed_in_pieces(bytes, piece, head);
      EXPECT_EQ(fed.result.status, row.status);
      EXPECT_EQ(fed.result.error_status, row.error_status);
      // What is kept can only be the unfinished head or a single CR waiting for its LF, plus the
      // new piece. With piece 1 the bound is 2 for the row that has nothing after its empty lines:
      // the CR kept, the LF added.
      EXPECT_LE(fed.most_kept, piece + std::max(row.after.size(), std::size_t{1}));
      if (row.status == ParseStatus::Complete) {
        EXPECT_EQ(fed.handed_back + fed.result.consumed, bytes.size());
        EXPECT_EQ(head.method, "GET");
      }
    }
    SCOPED_TRACE(std::string(row.label) + ", whole");
    RequestHead head;
    // In one call nothing is handed back first, yet the empty lines must count the same toward the
    // limit.
    const ParseResult whole = parse_request_head(bytes, head);
    EXPECT_EQ(whole.status, row.status);
    EXPECT_EQ(whole.error_status, row.error_status);
  }
}

TEST(Http1Parser, ListHasOption) {
  struct Row {
    const char* label;
    std::string_view value;
    std::string_view option;
    bool expected;
  };
  // Elements are split at commas, trimmed of spaces and tabs and compared whole, without regard to
  // case. So close is found between upgrade and te, while closed does not match it, and the empty
  // elements in ,,close, are passed over.
  const Row rows[] = {
      {"alone", "close", "close", true},
      {"case-insensitive", "Keep-Alive", "keep-alive", true},
      {"in a list with spaces", "upgrade ,\tclose , te", "close", true},
      {"empty elements", ",,close,", "close", true},
      {"not a substring", "closed", "close", false},
      {"not a prefix", "keep-alive-ish", "keep-alive", false},
      {"empty value", "", "close", false},
      {"quoted is not the token", "\"close\"", "close", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    EXPECT_EQ(list_has_option(row.value, row.option), row.expected);
  }
}

}  // namespace
}  // namespace norvale::hub
