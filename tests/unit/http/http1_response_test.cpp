/*
 * Pins the exact bytes of HTTP response heads: the status line, then content-type, connection,
 * content-length and date, each ended by CRLF, and a blank line last. Whole strings are compared,
 * so field order, lower-case names and spacing are all part of what must not change. The date is
 * handed in as text, which keeps the expected bytes independent of the clock.
 */
#include "http/http1_response.h"

#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace norvale::hub {
namespace {

constexpr std::string_view DATE = "Sun, 06 Nov 1994 08:49:37 GMT";

TEST(Http1Response, HeadBytes) {
  struct Row {
    const char* label;
    HttpVersion version;
    std::uint16_t status;
    std::string_view content_type;
    std::size_t length;
    ConnectionField connection;
    std::string_view expected;
  };
  // An empty content type leaves out its line, as ConnectionField::None does for connection, while
  // a length of 0 still gets "content-length: 0".
  const Row rows[] = {
      {"ping", HttpVersion::Http11, 200, TEXT_PLAIN_UTF8, 64, ConnectionField::None,
       "HTTP/1.1 200 OK\r\ncontent-type: text/plain; charset=utf-8\r\ncontent-length: 64\r\n"
       "date: Sun, 06 Nov 1994 08:49:37 GMT\r\n\r\n"},
      {"HTTP/1.0 keep-alive", HttpVersion::Http10, 405, TEXT_PLAIN_UTF8, 23, ConnectionField::KeepAlive,
       "HTTP/1.0 405 Method Not Allowed\r\ncontent-type: text/plain; charset=utf-8\r\nconnection: keep-alive\r\n"
       "content-length: 23\r\ndate: Sun, 06 Nov 1994 08:49:37 GMT\r\n\r\n"},
      {"no content type, empty body", HttpVersion::Http11, 404, "", 0, ConnectionField::None,
       "HTTP/1.1 404 Not Found\r\ncontent-length: 0\r\ndate: Sun, 06 Nov 1994 08:49:37 GMT\r\n\r\n"},
      {"logs", HttpVersion::Http11, 200, TEXT_PLAIN, 1048576, ConnectionField::None,
       "HTTP/1.1 200 OK\r\ncontent-type: text/plain\r\ncontent-length: 1048576\r\n"
       "date: Sun, 06 Nov 1994 08:49:37 GMT\r\n\r\n"},
      {"closing after a 413", HttpVersion::Http11, 413, TEXT_PLAIN_UTF8, 17, ConnectionField::Close,
       "HTTP/1.1 413 Payload Too Large\r\ncontent-type: text/plain; charset=utf-8\r\nconnection: close\r\n"
       "content-length: 17\r\ndate: Sun, 06 Nov 1994 08:49:37 GMT\r\n\r\n"},
  };
  // One string serves all rows and is not cleared here, so the formatter must replace its
  // contents. Were it to append, the 405 row would begin with the 200 head before it and fail.
  std::string out;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    format_response_head(out, row.version, row.status, row.content_type, row.length, row.connection, DATE);
    EXPECT_EQ(out, row.expected);
  }
}

TEST(Http1Response, ErrorHeadsAreHttp11WithEmptyBody) {
  std::string out;
  // Neither version nor connection is passed: the error head settles on HTTP/1.1 and "connection:
  // close" by itself.
  format_error_head(out, 431, DATE);
  EXPECT_EQ(out, "HTTP/1.1 431 Request Header Fields Too Large\r\nconnection: close\r\ncontent-length: 0\r\n"
                 "date: Sun, 06 Nov 1994 08:49:37 GMT\r\n\r\n");
}

TEST(Http1Response, ReasonPhrasesOfEveryStatusTheServiceSends) {
  struct Row {
    std::uint16_t status;
    std::string_view phrase;
  };
  for (const Row& row : {Row{100, "Continue"}, Row{200, "OK"}, Row{400, "Bad Request"}, Row{404, "Not Found"},
                         Row{405, "Method Not Allowed"}, Row{413, "Payload Too Large"}, Row{414, "URI Too Long"},
                         Row{415, "Unsupported Media Type"}, Row{431, "Request Header Fields Too Large"}}) {
    // A failed comparison shows only phrases, so the status tells which row it was.
    SCOPED_TRACE(row.status);
    EXPECT_EQ(reason_phrase(row.status), row.phrase);
  }
}

}  // namespace
}  // namespace norvale::hub
