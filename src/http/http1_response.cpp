/*
 * Builds HTTP/1 response heads as text in a string the caller owns. Both public formatters clear
 * that string, append a status line, add their own middle fields and end through the same tail.
 * The tail writes the empty line that closes the head, so every other field has to be appended
 * before it.
 */
#include "http/http1_response.h"

#include <charconv>

namespace norvale::hub {

std::string_view reason_phrase(std::uint16_t status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 204: return "No Content";
    case 206: return "Partial Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 304: return "Not Modified";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 411: return "Length Required";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 417: return "Expectation Failed";
    case 426: return "Upgrade Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 503: return "Service Unavailable";
    case 505: return "HTTP Version Not Supported";
    default: return {};
  }
}

namespace {

void append_number(std::string& out, std::uint64_t value) {
  // Twenty digits hold the largest 64-bit value, 18446744073709551615, so to_chars cannot run out
  // of room. It writes no terminator, so result.ptr marks the end.
  char digits[20];
  const auto result = std::to_chars(digits, digits + sizeof(digits), value);
  out.append(digits, result.ptr);
}

void append_status_line(std::string& out, std::string_view version, std::uint16_t status) {
  out.append(version);
  out.push_back(' ');
  append_number(out, status);
  // This space is written even when the phrase is empty, as the status line's grammar requires:
  // 299 gives "HTTP/1.1 299 " and then CRLF.
  out.push_back(' ');
  out.append(reason_phrase(status));
  out.append("\r\n");
}

void append_tail(std::string& out, std::size_t content_length, std::string_view date) {
  out.append("content-length: ");
  append_number(out, content_length);
  out.append("\r\ndate: ");
  out.append(date);
  out.append("\r\n\r\n");
}

}  // namespace

void format_response_head(std::string& out, HttpVersion version, std::uint16_t status, std::string_view content_type,
                          std::size_t content_length, ConnectionField connection, std::string_view date) {
  // Neither content_type nor date may view into `out`, whose text is gone before they are read.
  out.clear();
  append_status_line(out, version == HttpVersion::Http10 ? "HTTP/1.0" : "HTTP/1.1", status);
  if (!content_type.empty()) {
    out.append("content-type: ");
    out.append(content_type);
    out.append("\r\n");
  }
  // ConnectionField::None matches neither test, so no connection line is written.
  if (connection == ConnectionField::KeepAlive) out.append("connection: keep-alive\r\n");
  if (connection == ConnectionField::Close) out.append("connection: close\r\n");
  append_tail(out, content_length, date);
}

void format_error_head(std::string& out, std::uint16_t status, std::string_view date) {
  out.clear();
  append_status_line(out, "HTTP/1.1", status);
  out.append("connection: close\r\n");
  // The zero length tells the client that the reply ends with the head.
  append_tail(out, 0, date);
}

}  // namespace norvale::hub
