#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

namespace norvale::hub {

// One request header field as received. HTTP/1 names keep the client's case; HTTP/2 names are lower
// case. Views into the connection's buffers, valid for the request's lifetime.
struct HeaderField {
  std::string_view name;
  std::string_view value;
};

// The first field named `name` (ASCII case-insensitive), or nullptr.
const HeaderField* find_header(std::span<const HeaderField> headers, std::string_view name);

struct BodyReadResult {
  enum class Status { Complete, TooLarge, Failed };
  Status status = Status::Complete;
  std::string_view data;  // the whole body when Complete; owned by the stream
  std::string error;      // the HTTP layer's one-line description when Failed
};

// The request body, readable once. The transport owns it; the route table only sees this interface,
// so it can be driven without a socket.
class BodyStream {
 public:
  virtual ~BodyStream() = default;
  // Reads the body to its end into one buffer. A body longer than `limit` bytes is TooLarge: when the
  // length is announced up front nothing is read (and HTTP/1 sends no "100 Continue"), otherwise
  // reading stops at the first byte past the limit. The HTTP/1 stream sends the interim
  // "HTTP/1.1 100 Continue" here, on the first read, when the request asked for it.
  virtual asio::awaitable<BodyReadResult> read_all(std::size_t limit) = 0;
};

struct Request {
  std::string_view method;
  std::string_view path;  // request target without the query
  std::span<const HeaderField> headers;
  std::optional<std::string_view> authority;  // Host (HTTP/1, or the absolute-form target's authority) or :authority (HTTP/2); nullopt when the request named none
  BodyStream* body = nullptr;
  asio::ip::tcp::endpoint peer;  // carried for completeness; no route uses it
  // HTTP/2's host field, which a client may send beside :authority (RFC 9113 section 8.3.1); nullopt
  // when absent, and always on HTTP/1, whose Host is already in `authority`.
  std::optional<std::string_view> host{};
};

// A complete response of known length. Static texts (the digest, rejection texts) are referenced, not
// copied, so the common replies allocate nothing. A shared body (the log text) is one immutable text
// that any number of responses hold at once; it lives as long as the last of them.
class Response {
 public:
  Response() = default;
  Response(std::uint16_t status, std::string_view content_type, std::string_view static_body)
      : status_(status), content_type_(content_type), static_body_(static_body) {}
  Response(std::uint16_t status, std::string_view content_type, std::string owned_body)
      : status_(status), content_type_(content_type), owned_body_(std::move(owned_body)), owns_(true) {}
  Response(std::uint16_t status, std::string_view content_type, std::shared_ptr<const std::string> shared_body)
      : status_(status), content_type_(content_type), shared_body_(std::move(shared_body)) {
    if (shared_body_) static_body_ = *shared_body_;
  }

  std::uint16_t status() const { return status_; }
  // Empty when the response carries no content-type field.
  std::string_view content_type() const { return content_type_; }
  void set_content_type(std::string_view content_type) { content_type_ = content_type; }
  std::string_view body() const { return owns_ ? std::string_view(owned_body_) : static_body_; }

 private:
  std::uint16_t status_ = 200;
  std::string_view content_type_;
  std::string_view static_body_;
  std::string owned_body_;
  std::shared_ptr<const std::string> shared_body_;  // keeps static_body_'s text alive when set
  bool owns_ = false;
};

inline constexpr std::string_view TEXT_PLAIN_UTF8 = "text/plain; charset=utf-8";
inline constexpr std::string_view TEXT_PLAIN = "text/plain";

}  // namespace norvale::hub
