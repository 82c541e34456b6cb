// One HTTP/1 connection from its first byte to its close: between requests it only waits for input;
// then request heads are read into a buffer taken for the request, which grows on demand, each request
// goes to the route table and its response is written back; the body is read only if the route asks
// for it (http1_body.cpp). Bytes that open with the HTTP/2 preface hand the connection to serve_http2.
#include "server/http1_connection.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <asio/buffer.hpp>
#include <asio/co_spawn.hpp>

#include "api/routes.h"
#include "http/http1_parser.h"
#include "http/http1_response.h"
#include "http/http_chars.h"
#include "http/http_date.h"
#include "http/http_message.h"
#include "platform/listener.h"
#include "server/deferred_turns.h"
#include "server/http1_connection_internal.h"
#include "server/http2_connection.h"
#include "server/lingering_close.h"

namespace norvale::hub::http1 {
namespace {

constexpr std::string_view HTTP2_PREFACE = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

// The authority the request names, for the host check: an absolute-form target's own (the Host field
// is then ignored, RFC 9112 section 3.2.2), else the Host field. Several Host lines make one list
// value (RFC 9110 section 5.3); a list names no single host, so it is handed on as the list, joined
// in `joined`.
std::optional<std::string_view> authority_of(const RequestHead& head, std::string& joined) {
  if (head.target_authority) return head.target_authority;
  std::optional<std::string_view> host;
  joined.clear();
  for (const HeaderField& field : head.headers()) {
    if (!equals_ignore_ascii_case(field.name, "host")) continue;
    if (!host) {
      host = field.value;
      continue;
    }
    if (joined.empty()) joined.assign(*host);
    joined.append(", ").append(field.value);
  }
  if (!joined.empty()) return std::string_view(joined);
  return host;
}

}  // namespace

// Moves unused bytes to the front and, when the buffer is full of one head, grows it up to
// READ_BUFFER_MAX. Only called where no request views into the buffer exist. False when the buffer
// is at its largest and full (the parser has already answered 431 for that).
bool Connection::make_room() {
  if (end_ < ex_->buffer.size()) return true;
  if (begin_ > 0) {
    std::memmove(ex_->buffer.data(), ex_->buffer.data() + begin_, end_ - begin_);
    end_ -= begin_;
    begin_ = 0;
    return true;
  }
  if (ex_->buffer.size() >= READ_BUFFER_MAX) return false;
  ex_->buffer.resize(std::min(ex_->buffer.size() * 2, READ_BUFFER_MAX));
  return true;
}

asio::awaitable<Connection::HeadOutcome> Connection::read_head() {
  ex_->parser.reset();
  bool parse = begin_ < end_;
  while (true) {
    if (parse) {
      const std::string_view pending(ex_->buffer.data() + begin_, end_ - begin_);
      // The preface only counts where a head would begin; part of it so far: wait for the rest.
      const bool preface_possible =
          ex_->parser.fresh() && HTTP2_PREFACE.starts_with(pending.substr(0, HTTP2_PREFACE.size()));
      if (preface_possible && pending.size() >= HTTP2_PREFACE.size()) co_return HeadOutcome::Http2;
      if (!preface_possible) {
        // Resumes where the previous read's parse stopped: a head in many small pieces costs the same
        // as one in a single piece.
        const ParseResult parsed = ex_->parser.parse(pending, ex_->head);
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
    auto [error, n] = co_await socket_.async_read_some(asio::buffer(ex_->buffer.data() + end_, ex_->buffer.size() - end_),
                                                        use_nothrow);
    if (error) co_return HeadOutcome::Closed;  // end of input or a reset, mid-head or between requests
    end_ += n;
    parse = true;
  }
}

std::optional<std::string_view> Connection::request_authority() {
  return authority_of(ex_->head, ex_->joined_hosts);
}

// `last`: the connection closes after this, so the bytes may wait for the end of output and leave
// with it (platform::last_send_flags).
asio::awaitable<bool> Connection::send_all(std::array<asio::const_buffer, 2> parts, bool last) {
  const asio::socket_base::message_flags flags = last ? platform::last_send_flags() : 0;
  const auto consume = [&parts](std::size_t n) {
    for (asio::const_buffer& part : parts) {
      const std::size_t sent = std::min(n, part.size());
      part += sent;
      n -= sent;
    }
  };
  // A reply almost always fits the socket's send buffer: sent at once (the socket is non-blocking),
  // the request ends here and its memory is reused by the next connection the worker serves, instead
  // of every ready connection's request waiting for its send to complete through the event queue.
  asio::error_code error;
  consume(socket_.send(parts, flags, error));
  if (error && error != asio::error::would_block && error != asio::error::try_again) co_return false;
  while (parts[0].size() + parts[1].size() > 0) {
    auto [send_error, n] = co_await socket_.async_send(parts, flags, use_nothrow);
    if (send_error) co_return false;
    consume(n);
  }
  co_return true;
}

asio::awaitable<bool> Connection::write_response(const Response& response, ConnectionField connection, bool last) {
  format_response_head(ex_->out, ex_->head.version, response.status(), response.content_type(), response.body().size(),
                       connection, current_http_date());
  // A response to HEAD announces its length but carries no body.
  const std::string_view body = ex_->head.method == "HEAD" ? std::string_view() : response.body();
  co_return co_await send_all({asio::buffer(ex_->out), asio::buffer(body)}, last);
}

asio::awaitable<void> Connection::write_error(std::uint16_t status) {
  format_error_head(ex_->out, status, current_http_date());
  co_await send_all({asio::buffer(ex_->out), asio::const_buffer()}, true);
}

// Forgets the finished request; the bytes from `next_begin` on belong to the next one. An idle
// connection keeps nothing of it; one with the next request's first bytes keeps only a small buffer.
void Connection::end_request(std::size_t next_begin) {
  begin_ = next_begin;
  const std::size_t pending = end_ - begin_;
  if (pending == 0) {
    begin_ = end_ = 0;
    ex_.reset();
    return;
  }
  if (ex_->buffer.size() > READ_BUFFER_INITIAL && pending <= READ_BUFFER_INITIAL) {
    std::vector<char> small(READ_BUFFER_INITIAL);
    std::memcpy(small.data(), ex_->buffer.data() + begin_, pending);
    ex_->buffer.swap(small);
    begin_ = 0;
    end_ = pending;
  }
  if (ex_->body_storage.capacity() > READ_BUFFER_INITIAL) std::string().swap(ex_->body_storage);
}

void Connection::wait_for_request(std::unique_ptr<Connection> self) {
  Connection& connection = *self;
  auto on_input = [self = std::move(self)](const asio::error_code& error, std::size_t n) mutable {
    // End of input or a reset between requests: there is no reply to protect, so no lingering close
    // either; the socket closes with the connection.
    if (error) return;
    const asio::any_io_executor executor = self->socket_.get_executor();
    try {
      // Whatever ends a connection task, an exception included, ends that connection only.
      asio::co_spawn(executor, serve(std::move(self), n), [](const std::exception_ptr&) {});
    } catch (const std::exception&) {
      // No memory for the task: this connection ends.
    }
  };
  // A read, not a wait for readability: with Asio's epoll reactor a wait re-arms the descriptor with a
  // system call each time, while a read that finds nothing stays queued until input comes, and the
  // reactor then reads it in the same turn. Only the first bytes land in the connection's own array.
  connection.socket_.async_read_some(asio::buffer(connection.first_bytes_), std::move(on_input));
}

asio::awaitable<void> Connection::serve(std::unique_ptr<Connection> self, std::size_t first) {
  // In steps: GCC 12 builds `if (co_await self->run() == ...)` into a call on a dangling object.
  Connection& connection = *self;
  connection.ex_ = std::make_unique<Exchange>();
  std::memcpy(connection.ex_->buffer.data(), connection.first_bytes_.data(), first);
  connection.begin_ = 0;
  connection.end_ = first;
  if (first == connection.first_bytes_.size()) {
    // The rest of a larger head is most likely there already: take it without waiting (the socket is
    // non-blocking). Nothing there, or an error, is for the reads of the request's own path to meet.
    asio::error_code ignored;
    connection.end_ += connection.socket_.read_some(
        asio::buffer(connection.ex_->buffer.data() + first, connection.ex_->buffer.size() - first), ignored);
  }
  const RunOutcome outcome = co_await connection.run();
  if (outcome == RunOutcome::Idle) wait_for_request(std::move(self));
}

asio::awaitable<Connection::RunOutcome> Connection::run() {
  while (true) {
    const HeadOutcome outcome = co_await read_head();
    if (outcome == HeadOutcome::Closed) break;
    if (outcome == HeadOutcome::Http2) {
      std::string already_read(ex_->buffer.data() + begin_, end_ - begin_);
      co_await serve_http2(std::move(socket_), peer_, std::move(already_read));
      co_return RunOutcome::Ended;
    }

    if (ex_->head.framing == BodyFraming::Chunked) make_room_after_head();
    body_state_ = BodyState::Unread;
    body_read_called_ = false;
    body_end_ = head_end_;
    Http1Body body(*this);
    const Request request{ex_->head.method, ex_->head.path, ex_->head.headers(), request_authority(), &body, peer_};
    const Response response = co_await handle_request(request);

    bool keep_alive = ex_->head.keep_alive();
    bool drain = false;
    switch (body_state_) {
      case BodyState::Complete:
        break;
      case BodyState::TooLarge:
      case BodyState::Failed:
        keep_alive = false;
        break;
      case BodyState::Unread:
        if (ex_->head.framing == BodyFraming::ContentLength && ex_->head.content_length > 0) {
          // A client waiting for "100 Continue" may never send the body, so it cannot be skipped.
          if (ex_->head.expect_continue) {
            keep_alive = false;
          } else {
            drain = true;
          }
        } else if (ex_->head.framing == BodyFraming::Chunked) {
          keep_alive = false;  // its length is unknown until it has been read
        }
        break;
    }

    // A client that expects the connection to stay open is told when it does not (RFC 9112 section
    // 9.6): a pooled client would otherwise send its next request on a connection about to close.
    ConnectionField field = ConnectionField::None;
    if (keep_alive && ex_->head.version == HttpVersion::Http10) field = ConnectionField::KeepAlive;
    if (!keep_alive && (ex_->head.version == HttpVersion::Http11 || ex_->head.keep_alive())) {
      field = ConnectionField::Close;
    }
    if (!co_await write_response(response, field, !keep_alive)) break;
    if (!keep_alive) break;
    if (drain) {
      if (!co_await drain_body(ex_->head.content_length)) break;
      end_request(begin_);
    } else {
      end_request(body_end_);
    }
    if (!ex_) co_return RunOutcome::Idle;
    // The next request is already here (pipelined). The reply before it has been handed to the system
    // in full; whatever else the worker has ready runs before it is served, so that a client that
    // sends requests without reading the replies cannot keep the worker from the others.
    co_await take_deferred_turn(asio::query(socket_.get_executor(), asio::execution::context), asio::use_awaitable);
  }
  co_await close_gracefully();
  co_return RunOutcome::Ended;
}

// Every connection that this side ends takes this path, whatever the state of its request: a
// refused head, a body left unread, a client that pipelined more after a closing reply.
asio::awaitable<void> Connection::close_gracefully() {
  // What is read from here on is thrown away: a large request's buffers need not outlive it.
  ex_.reset();
  co_await close_lingering(std::move(socket_));
}

}  // namespace norvale::hub::http1

namespace norvale::hub {

void serve_http1(asio::ip::tcp::socket socket, const asio::ip::tcp::endpoint& peer, CountedConnection counted) {
  // A request's bytes beyond the first few are taken without waiting, and a reply is sent at once
  // where the socket's buffer has room. Should the mode not switch, those calls would block instead.
  asio::error_code ignored;
  socket.non_blocking(true, ignored);
  try {
    http1::Connection::wait_for_request(
        std::make_unique<http1::Connection>(std::move(socket), peer, std::move(counted)));
  } catch (const std::exception&) {
    // No memory for the connection or its first read: this connection ends, its socket closes.
  }
}

}  // namespace norvale::hub
