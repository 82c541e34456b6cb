// GCC 12 with optimisation reports the destruction of an Asio coroutine frame here as a mismatched
// new/delete pair (-Wmismatched-new-delete); the frame's own operator new and operator delete do
// belong together, and AddressSanitizer runs agree.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include "service/hub/http1_connection.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <asio/buffer.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/read.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "service/hub/http1_chunked.h"
#include "service/hub/http1_parser.h"
#include "service/hub/http1_response.h"
#include "service/hub/http2_connection.h"
#include "service/hub/http_chars.h"
#include "service/hub/http_date.h"
#include "service/hub/http_message.h"
#include "service/hub/routes.h"

namespace norvale::hub {
namespace {

constexpr auto use_nothrow = asio::experimental::as_tuple(asio::use_awaitable);
constexpr std::string_view HTTP2_PREFACE = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
// A chunked body is read into the buffer behind its head, so that the head's views stay put; this
// much room there keeps those reads from degenerating into tiny ones.
constexpr std::size_t CHUNKED_READ_ROOM = 4'096;
// How much a closing connection still reads and throws away while waiting for the client to close.
constexpr std::size_t LINGER_DISCARD_LIMIT = 4 * 1024 * 1024;
constexpr std::string_view CLOSED_EARLY = "connection closed before message completed";

enum class BodyState : std::uint8_t { Unread, Complete, TooLarge, Failed };

class Connection;

// The body of the request being served: reads from the connection on the first read_all.
class Http1Body final : public BodyStream {
 public:
  explicit Http1Body(Connection& connection) : connection_(connection) {}
  asio::awaitable<BodyReadResult> read_all(std::size_t limit) override;

 private:
  Connection& connection_;
};

class Connection {
 public:
  Connection(asio::ip::tcp::socket socket, const asio::ip::tcp::endpoint& peer)
      : socket_(std::move(socket)), peer_(peer), buffer_(READ_BUFFER_INITIAL) {
    out_.reserve(256);
  }

  asio::awaitable<void> run();

 private:
  friend class Http1Body;

  enum class HeadOutcome : std::uint8_t { Request, Http2, Closed };

  asio::awaitable<HeadOutcome> read_head();
  std::optional<std::string_view> request_authority();
  bool make_room();
  void make_room_after_head();
  asio::awaitable<bool> write_response(const Response& response, bool keep_alive_announced);
  asio::awaitable<void> write_error(std::uint16_t status);
  asio::awaitable<bool> drain_body(std::uint64_t remaining);
  void end_request(std::size_t next_begin);
  asio::awaitable<void> close_gracefully();

  asio::awaitable<BodyReadResult> read_body(std::size_t limit);
  asio::awaitable<BodyReadResult> read_sized_body(std::size_t limit);
  asio::awaitable<BodyReadResult> read_chunked_body(std::size_t limit);
  asio::awaitable<bool> send_continue();
  BodyReadResult body_failed(std::string_view why);

  asio::ip::tcp::socket socket_;
  asio::ip::tcp::endpoint peer_;
  // Bytes [begin_, end_) of buffer_ are received but not yet used. While a request is being served,
  // its head (and the views into it) lives at [begin_, head_end_) and must not move.
  std::vector<char> buffer_;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
  std::size_t head_end_ = 0;
  std::size_t body_end_ = 0;  // where the next request starts once the body has been read
  HeadParser parser_;
  RequestHead head_;
  std::string joined_hosts_;  // the list value of several Host lines, for the request being served
  BodyState body_state_ = BodyState::Unread;
  bool body_read_called_ = false;
  std::string body_storage_;  // bodies that do not fit behind the head
  std::string out_;           // response head, reused
};

asio::awaitable<BodyReadResult> Http1Body::read_all(std::size_t limit) { return connection_.read_body(limit); }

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

// A chunked body is decoded from the bytes behind the head, refilled in place; make sure there is
// room, re-parsing so the views follow the moved head.
void Connection::make_room_after_head() {
  if (buffer_.size() - head_end_ >= CHUNKED_READ_ROOM) return;
  std::memmove(buffer_.data(), buffer_.data() + begin_, end_ - begin_);
  end_ -= begin_;
  head_end_ -= begin_;
  begin_ = 0;
  if (buffer_.size() - head_end_ < CHUNKED_READ_ROOM) buffer_.resize(head_end_ + CHUNKED_READ_ROOM);
  const ParseResult again = parse_request_head(std::string_view(buffer_.data(), end_), head_);
  (void)again;  // the same bytes parse the same way
}

asio::awaitable<bool> Connection::send_continue() {
  auto [error, n] = co_await asio::async_write(socket_, asio::buffer(CONTINUE_RESPONSE), use_nothrow);
  (void)n;
  co_return !error;
}

BodyReadResult Connection::body_failed(std::string_view why) {
  body_state_ = BodyState::Failed;
  BodyReadResult result;
  result.status = BodyReadResult::Status::Failed;
  result.error = std::string(why);
  return result;
}

asio::awaitable<BodyReadResult> Connection::read_body(std::size_t limit) {
  if (body_read_called_) {
    BodyReadResult again;
    again.status = BodyReadResult::Status::Failed;
    again.error = "request body already read";
    co_return again;
  }
  body_read_called_ = true;
  switch (head_.framing) {
    case BodyFraming::None:
      body_state_ = BodyState::Complete;
      body_end_ = head_end_;
      co_return BodyReadResult{};
    case BodyFraming::ContentLength:
      co_return co_await read_sized_body(limit);
    case BodyFraming::Chunked:
      co_return co_await read_chunked_body(limit);
  }
  co_return body_failed("unknown body framing");
}

asio::awaitable<BodyReadResult> Connection::read_sized_body(std::size_t limit) {
  const std::uint64_t length = head_.content_length;
  if (length > limit) {
    // Refused unread, and without inviting the client to send it.
    body_state_ = BodyState::TooLarge;
    co_return BodyReadResult{BodyReadResult::Status::TooLarge, {}, {}};
  }
  const auto size = static_cast<std::size_t>(length);
  if (head_.expect_continue && !co_await send_continue()) co_return body_failed(CLOSED_EARLY);

  BodyReadResult result;
  if (head_end_ + size <= buffer_.size()) {
    // Fits behind the head: read it in place, no copy.
    while (end_ - head_end_ < size) {
      auto [error, n] = co_await socket_.async_read_some(
          asio::buffer(buffer_.data() + end_, buffer_.size() - end_), use_nothrow);
      if (error) co_return body_failed(CLOSED_EARLY);
      end_ += n;
    }
    body_end_ = head_end_ + size;
    result.data = std::string_view(buffer_.data() + head_end_, size);
  } else {
    // Memory follows the bytes that arrive, never the length announced: the body fills the rest of
    // the read buffer first, then a store that at most doubles each time it is full.
    while (end_ < buffer_.size()) {
      auto [error, n] = co_await socket_.async_read_some(
          asio::buffer(buffer_.data() + end_, buffer_.size() - end_), use_nothrow);
      if (error) co_return body_failed(CLOSED_EARLY);
      end_ += n;
    }
    std::size_t filled = end_ - head_end_;
    body_storage_.assign(buffer_.data() + head_end_, filled);
    while (filled < size) {
      if (filled == body_storage_.size()) {
        body_storage_.resize(std::min(size, std::max(filled * 2, READ_BUFFER_INITIAL)));
      }
      // Never past the body, so the next request's bytes are not taken.
      auto [error, n] = co_await socket_.async_read_some(
          asio::buffer(body_storage_.data() + filled, body_storage_.size() - filled), use_nothrow);
      if (error) co_return body_failed(CLOSED_EARLY);
      filled += n;
    }
    end_ = head_end_;
    body_end_ = head_end_;
    result.data = body_storage_;
  }
  body_state_ = BodyState::Complete;
  co_return result;
}

asio::awaitable<BodyReadResult> Connection::read_chunked_body(std::size_t limit) {
  if (head_.expect_continue && !co_await send_continue()) co_return body_failed(CLOSED_EARLY);
  ChunkedDecoder decoder;
  body_storage_.clear();
  std::size_t at = head_end_;
  while (true) {
    const ChunkedDecoder::Step step =
        decoder.feed(std::string_view(buffer_.data() + at, end_ - at), body_storage_, limit);
    at += step.consumed;
    switch (step.status) {
      case ChunkedDecoder::Status::Done:
        body_state_ = BodyState::Complete;
        body_end_ = at;
        co_return BodyReadResult{BodyReadResult::Status::Complete, body_storage_, {}};
      case ChunkedDecoder::Status::TooLarge:
        body_state_ = BodyState::TooLarge;
        co_return BodyReadResult{BodyReadResult::Status::TooLarge, {}, {}};
      case ChunkedDecoder::Status::Invalid:
        co_return body_failed(decoder.error());
      case ChunkedDecoder::Status::NeedMore:
        break;
    }
    // Everything behind the head has been decoded; refill that space.
    end_ = head_end_;
    at = head_end_;
    auto [error, n] = co_await socket_.async_read_some(asio::buffer(buffer_.data() + end_, buffer_.size() - end_),
                                                        use_nothrow);
    if (error) co_return body_failed(CLOSED_EARLY);
    end_ += n;
  }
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

// Discards an unread body of known length so that the next request can be read.
asio::awaitable<bool> Connection::drain_body(std::uint64_t remaining) {
  const std::size_t buffered = end_ - head_end_;
  if (remaining <= buffered) {
    end_request(head_end_ + static_cast<std::size_t>(remaining));
    co_return true;
  }
  remaining -= buffered;
  begin_ = end_ = head_end_ = 0;
  while (true) {
    auto [error, n] = co_await socket_.async_read_some(asio::buffer(buffer_), use_nothrow);
    if (error) co_return false;
    if (n >= remaining) {
      begin_ = static_cast<std::size_t>(remaining);
      end_ = n;
      co_return true;
    }
    remaining -= n;
  }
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
  while (true) {
    const HeadOutcome outcome = co_await read_head();
    if (outcome == HeadOutcome::Closed) break;
    if (outcome == HeadOutcome::Http2) {
      std::string already_read(buffer_.data() + begin_, end_ - begin_);
      co_await serve_http2(std::move(socket_), peer_, std::move(already_read));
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

}  // namespace

asio::awaitable<void> serve_http1(asio::ip::tcp::socket socket, asio::ip::tcp::endpoint peer) {
  Connection connection(std::move(socket), peer);
  co_await connection.run();
}

}  // namespace norvale::hub
