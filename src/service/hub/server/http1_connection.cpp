// One HTTP/1 connection from its first byte to its close: request heads are read into a buffer that
// grows on demand, each request goes to the route table and its response is written back; the body
// is read only if the route asks for it (http1_body.cpp). Bytes that open with the HTTP/2 preface hand
// the connection to serve_http2.
#include "service/hub/server/http1_connection.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <asio/buffer.hpp>
#include <asio/write.hpp>

#include "platform/memory.h"
#include "service/hub/api/routes.h"
#include "service/hub/http/http1_parser.h"
#include "service/hub/http/http1_response.h"
#include "service/hub/http/http_chars.h"
#include "service/hub/http/http_date.h"
#include "service/hub/http/http_message.h"
#include "service/hub/server/http1_connection_internal.h"
#include "service/hub/server/http2_connection.h"

namespace norvale::hub::http1 {
namespace {

constexpr std::string_view HTTP2_PREFACE = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
// How much a closing connection still reads and throws away while waiting for the client to close.
constexpr std::size_t LINGER_DISCARD_LIMIT = 4 * 1024 * 1024;

}  // namespace

// Moves unused bytes to the front and, when the buffer is full of one head, grows it up to
// READ_BUFFER_MAX. Only called where no request views into the buffer exist. False when the buffer
// is at its largest and full (the parser has already answered 431 for that).
bool Connection::make_room() {
  if (end_ < buffer_.size()) return true;
  if (begin_ > 0) {
    std::memmove(buffer_.data(), buffer_.data() + begin_, end_ - begin_);
    end_ -= begin_;
    begin_ = 0;
    return true;
  }
  if (buffer_.size() >= READ_BUFFER_MAX) return false;
  buffer_.resize(std::min(buffer_.size() * 2, READ_BUFFER_MAX));
  return true;
}

asio::awaitable<Connection::HeadOutcome> Connection::read_head() {
  parser_.reset();
  bool parse = begin_ < end_;
  while (true) {
    if (parse) {
      const std::string_view pending(buffer_.data() + begin_, end_ - begin_);
      // The preface only counts where a head would begin; part of it so far: wait for the rest.
      const bool preface_possible =
          parser_.fresh() && HTTP2_PREFACE.starts_with(pending.substr(0, HTTP2_PREFACE.size()));
      if (preface_possible && pending.size() >= HTTP2_PREFACE.size()) co_return HeadOutcome::Http2;
      if (!preface_possible) {
        // Resumes where the previous read's parse stopped: a head in many small pieces costs the same
        // as one in a single piece.
        const ParseResult parsed = parser_.parse(pending, head_);
        if (parsed.status == ParseStatus::Complete) {
          head_end_ = begin_ + parsed.consumed;
          co_return HeadOutcome::Request;
        }
        if (parsed.status == ParseStatus::Invalid) {
          co_await write_error(parsed.error_status);
          co_return HeadOutcome::Closed;
        }
        begin_ += parsed.consumed;  // empty lines before the request line
        if (begin_ == end_) begin_ = end_ = 0;
      }
    }
    if (!make_room()) co_return HeadOutcome::Closed;  // unreachable: the parser refuses a full buffer
    auto [error, n] = co_await socket_.async_read_some(asio::buffer(buffer_.data() + end_, buffer_.size() - end_),
                                                        use_nothrow);
    if (error) co_return HeadOutcome::Closed;  // end of input or a reset, mid-head or between requests
    end_ += n;
    parse = true;
  }
}

// The authority the request names, for the host check: an absolute-form target's own (the Host field
// is then ignored, RFC 9112 section 3.2.2), else the Host field. Several Host lines make one list
// value (RFC 9110 section 5.3); a list names no single host, so it is handed on as the list.
std::optional<std::string_view> Connection::request_authority() {
  if (head_.target_authority) return head_.target_authority;
  std::optional<std::string_view> host;
  joined_hosts_.clear();
  for (const HeaderField& field : head_.headers()) {
    if (!equals_ignore_ascii_case(field.name, "host")) continue;
    if (!host) {
      host = field.value;
      continue;
    }
    if (joined_hosts_.empty()) joined_hosts_.assign(*host);
    joined_hosts_.append(", ").append(field.value);
  }
  if (!joined_hosts_.empty()) return std::string_view(joined_hosts_);
  return host;
}

asio::awaitable<bool> Connection::write_response(const Response& response, bool keep_alive_announced) {
  format_response_head(out_, head_.version, response.status(), response.content_type(), response.body().size(),
                       keep_alive_announced, current_http_date());
  // A response to HEAD announces its length but carries no body.
  const std::string_view body = head_.method == "HEAD" ? std::string_view() : response.body();
  const std::array<asio::const_buffer, 2> parts{asio::buffer(out_), asio::buffer(body)};
  auto [error, n] = co_await asio::async_write(socket_, parts, use_nothrow);
  (void)n;
  co_return !error;
}

asio::awaitable<void> Connection::write_error(std::uint16_t status) {
  format_error_head(out_, status, current_http_date());
  auto [error, n] = co_await asio::async_write(socket_, asio::buffer(out_), use_nothrow);
  (void)error;
  (void)n;
}

// Forgets the finished request; the bytes from `next_begin` on belong to the next one. An idle
// connection keeps only a small buffer.
void Connection::end_request(std::size_t next_begin) {
  begin_ = next_begin;
  const std::size_t pending = end_ - begin_;
  if (pending == 0) begin_ = end_ = 0;
  if (buffer_.size() > READ_BUFFER_INITIAL && pending <= READ_BUFFER_INITIAL) {
    std::vector<char> small(READ_BUFFER_INITIAL);
    std::memcpy(small.data(), buffer_.data() + begin_, pending);
    buffer_.swap(small);
    begin_ = 0;
    end_ = pending;
  }
  if (body_storage_.capacity() > READ_BUFFER_INITIAL) std::string().swap(body_storage_);
}

asio::awaitable<void> Connection::run() {
  asio::error_code ignored;
  peer_ = socket_.remote_endpoint(ignored);
  while (true) {
    const HeadOutcome outcome = co_await read_head();
    if (outcome == HeadOutcome::Closed) break;
    if (outcome == HeadOutcome::Http2) {
      std::string already_read(buffer_.data() + begin_, end_ - begin_);
      co_await serve_http2(std::move(socket_), std::move(already_read));
      co_return;
    }

    if (head_.framing == BodyFraming::Chunked) make_room_after_head();
    body_state_ = BodyState::Unread;
    body_read_called_ = false;
    body_end_ = head_end_;
    Http1Body body(*this);
    const Request request{head_.method, head_.path, head_.headers(), request_authority(), &body, peer_};
    const Response response = co_await handle_request(request);

    bool keep_alive = head_.keep_alive();
    bool drain = false;
    switch (body_state_) {
      case BodyState::Complete:
        break;
      case BodyState::TooLarge:
      case BodyState::Failed:
        keep_alive = false;
        break;
      case BodyState::Unread:
        if (head_.framing == BodyFraming::ContentLength && head_.content_length > 0) {
          // A client waiting for "100 Continue" may never send the body, so it cannot be skipped.
          if (head_.expect_continue) {
            keep_alive = false;
          } else {
            drain = true;
          }
        } else if (head_.framing == BodyFraming::Chunked) {
          keep_alive = false;  // its length is unknown until it has been read
        }
        break;
    }

    const bool announce = keep_alive && head_.version == HttpVersion::Http10;
    if (!co_await write_response(response, announce) || !keep_alive) break;
    if (drain) {
      if (!co_await drain_body(head_.content_length)) break;
      end_request(begin_);
    } else {
      end_request(body_end_);
    }
  }
  co_await close_gracefully();
}

// Closing a socket that still has unread input makes the system reset the connection, and a reset can
// destroy the reply before the client has read it (a refused head, a body left unread). So: send the
// end of output, then discard what the client still sends until it closes too, within a bound.
asio::awaitable<void> Connection::close_gracefully() {
  asio::error_code ignored;
  socket_.shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
  // What is read from here on is thrown away: a large request's buffers need not outlive it.
  std::string().swap(body_storage_);
  if (buffer_.size() > READ_BUFFER_INITIAL) std::vector<char>(READ_BUFFER_INITIAL).swap(buffer_);
  std::size_t discarded = 0;
  while (discarded < LINGER_DISCARD_LIMIT) {
    auto [error, n] = co_await socket_.async_read_some(asio::buffer(buffer_), use_nothrow);
    if (error) break;
    discarded += n;
  }
  socket_.close(ignored);
}

}  // namespace norvale::hub::http1

namespace norvale::hub {
namespace {

// Counts the connections being served. When the last one ends, a burst of clients is over: the memory
// their buffers took lies free between blocks that live on, and goes back to the system then.
class OpenConnection {
 public:
  OpenConnection() { open_.fetch_add(1, std::memory_order_relaxed); }
  ~OpenConnection() {
    if (open_.fetch_sub(1, std::memory_order_acq_rel) == 1) platform::release_free_memory();
  }
  OpenConnection(const OpenConnection&) = delete;
  OpenConnection& operator=(const OpenConnection&) = delete;

 private:
  static inline std::atomic<std::size_t> open_{0};
};

}  // namespace

asio::awaitable<void> serve_http1(asio::ip::tcp::socket socket) {
  const OpenConnection counted;
  http1::Connection connection(std::move(socket));
  co_await connection.run();
}

}  // namespace norvale::hub
