// One HTTP/1 connection from its first byte to its close: request heads are read into a buffer that
// grows on demand, each request goes to the route table and its response is written back; the body
// is read only if the route asks for it (http1_body.cpp). Bytes that open with the HTTP/2 preface hand
// the connection to serve_http2.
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
#include <asio/write.hpp>

#include "api/routes.h"
#include "http/http1_parser.h"
#include "http/http1_response.h"
#include "http/http_chars.h"
#include "http/http_date.h"
#include "http/http_message.h"
#include "server/http1_connection_internal.h"
#include "server/http2_connection.h"

namespace norvale::hub::http1 {
namespace {

constexpr std::string_view HTTP2_PREFACE = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
// How much a closing connection still reads and throws away while waiting for the client to close.
constexpr std::size_t LINGER_DISCARD_LIMIT = 4 * 1024 * 1024;

// A reply sent with this waits for what follows on the socket, at the latest its close, which then
// leaves with it: reply and end of output in one segment, one wake-up for the client instead of two.
// Where the system has no such flag, the reply leaves at once, as any other.
#if defined(MSG_MORE)
constexpr asio::socket_base::message_flags CLOSE_FOLLOWS = MSG_MORE;
#else
constexpr asio::socket_base::message_flags CLOSE_FOLLOWS = 0;
#endif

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

// What answering a request on the spot needs besides the connection: one per worker thread, used
// and done with before the worker turns to anything else.
struct AtOnceScratch {
  HeadParser parser;
  RequestHead head;
  std::string joined_hosts;
  std::string out;
};

AtOnceScratch& at_once_scratch() {
  thread_local AtOnceScratch scratch;
  return scratch;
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

asio::awaitable<bool> Connection::write_response(const Response& response, bool keep_alive_announced) {
  format_response_head(ex_->out, ex_->head.version, response.status(), response.content_type(), response.body().size(),
                       keep_alive_announced, current_http_date());
  // A response to HEAD announces its length but carries no body.
  const std::string_view body = ex_->head.method == "HEAD" ? std::string_view() : response.body();
  const std::array<asio::const_buffer, 2> parts{asio::buffer(ex_->out), asio::buffer(body)};
  auto [error, n] = co_await asio::async_write(socket_, parts, use_nothrow);
  (void)n;
  co_return !error;
}

asio::awaitable<void> Connection::write_error(std::uint16_t status) {
  format_error_head(ex_->out, status, current_http_date());
  auto [error, n] = co_await asio::async_write(socket_, asio::buffer(ex_->out), use_nothrow);
  (void)error;
  (void)n;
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

void Connection::wait_for_request(std::unique_ptr<Connection> self, bool nothing_there) {
  Connection& connection = *self;
  connection.socket_.async_read_request(
      asio::buffer(connection.idle_read_), nothing_there,
      [self = std::move(self)](const asio::error_code& error, std::size_t n) mutable {
        // End of input or a reset between requests: there is no reply to protect, so no lingering
        // close either; the socket closes with the connection.
        if (error) return;
        on_idle_read(std::move(self), n);
      });
}

void Connection::on_idle_read(std::unique_ptr<Connection> self, std::size_t n) {
  // Whatever fails here (memory, most likely) ends this connection only, as it would in its task.
  try {
    if (answer_at_once(self, n)) return;
    self->ex_ = std::make_unique<Exchange>();
    std::memcpy(self->ex_->buffer.data(), self->idle_read_.data(), n);
    self->begin_ = 0;
    self->end_ = n;
    const asio::any_io_executor executor = self->socket_.get_executor();
    // Whatever ends a connection task, an exception included, ends that connection only.
    asio::co_spawn(executor, serve(std::move(self)), [](const std::exception_ptr&) {});
  } catch (const std::exception&) {
  }
}

// Most requests are whole in one read, carry no body and are answered from what the service has at
// hand (a ping above all): those are answered here, in one write, without an exchange or a task. The
// rest (a head in pieces, pipelined requests, a body, an invalid head, work that waits, the HTTP/2
// preface) take the full path, which reads the same bytes again from the start; `self` is then left
// as it was and the answer is false. True when the request has been dealt with: `self` has moved on,
// or is left to be dropped because the connection broke.
bool Connection::answer_at_once(std::unique_ptr<Connection>& self, std::size_t n) {
  Connection& connection = *self;
  // Sending from here must not wait for a client that does not read.
  if (!connection.socket_.non_blocking()) return false;
  const std::string_view pending(connection.idle_read_.data(), n);
  if (HTTP2_PREFACE.starts_with(pending.substr(0, HTTP2_PREFACE.size()))) return false;

  AtOnceScratch& scratch = at_once_scratch();
  scratch.parser.reset();
  const ParseResult parsed = scratch.parser.parse(pending, scratch.head);
  if (parsed.status != ParseStatus::Complete || parsed.consumed != n) return false;
  const RequestHead& head = scratch.head;
  if (head.framing == BodyFraming::Chunked ||
      (head.framing == BodyFraming::ContentLength && head.content_length > 0)) {
    return false;
  }
  const Request request{head.method, head.path, head.headers(), authority_of(head, scratch.joined_hosts),
                        nullptr,     connection.peer_};
  const std::optional<Response> response = hub::answer_at_once(request);
  if (!response) return false;

  const bool keep_alive = head.keep_alive();
  format_response_head(scratch.out, head.version, response->status(), response->content_type(),
                       response->body().size(), keep_alive && head.version == HttpVersion::Http10,
                       current_http_date());
  // A response to HEAD announces its length but carries no body.
  if (head.method != "HEAD") scratch.out.append(response->body());
  // The client said this request is its last (RFC 9112 section 9.6: it sends nothing more), and no
  // byte past it has arrived: the read did not fill its buffer. Closing now then sends no reset, and
  // the lingering close has nothing to protect.
  const bool close_at_once = !keep_alive && n < connection.idle_read_.size();
  if (keep_alive) {
    connection.send_without_delay();
    // From the next request on, the wait for the one after it can tell that nothing is there yet.
    connection.socket_.report_unread();
  }

  asio::error_code error;
  const std::size_t written =
      connection.socket_.send(asio::buffer(scratch.out), close_at_once ? CLOSE_FOLLOWS : 0, error);
  if (error && error != asio::error::would_block && error != asio::error::try_again) return true;
  if (written == scratch.out.size()) {
    after_answer(std::move(self), keep_alive, close_at_once, true);
    return true;
  }
  // The rest leaves as the client reads; it goes with the write, since the scratch is the worker's.
  auto rest = std::make_unique<std::string>(scratch.out, written);
  const asio::const_buffer rest_buffer = asio::buffer(*rest);
  asio::async_write(connection.socket_, rest_buffer,
                    [self = std::move(self), rest = std::move(rest), keep_alive, close_at_once](
                        const asio::error_code& write_error, std::size_t) mutable {
                      if (write_error) return;
                      try {
                        after_answer(std::move(self), keep_alive, close_at_once, false);
                      } catch (const std::exception&) {
                      }
                    });
  return true;
}

void Connection::after_answer(std::unique_ptr<Connection> self, bool keep_alive, bool close_at_once, bool in_turn) {
  if (keep_alive) {
    const bool nothing_there = in_turn && self->socket_.drained();
    wait_for_request(std::move(self), nothing_there);
    return;
  }
  if (close_at_once) return;  // the connection, and with it the socket, ends here
  const asio::any_io_executor executor = self->socket_.get_executor();
  asio::co_spawn(executor, linger(std::move(self)), [](const std::exception_ptr&) {});
}

asio::awaitable<void> Connection::linger(std::unique_ptr<Connection> self) {
  Connection& connection = *self;
  co_await connection.close_gracefully();
}

// A reply is one write, so Nagle's algorithm could only hold one back behind an earlier reply not yet
// acknowledged: on a connection's later requests, or behind an interim "100 Continue" or HTTP/2's
// frames. A connection that closes after a single reply answered at once never needs it, and is
// spared the call.
void Connection::send_without_delay() {
  if (without_delay_) return;
  without_delay_ = true;
  asio::error_code ignored;
  socket_.set_option(asio::ip::tcp::no_delay(true), ignored);
}

asio::awaitable<void> Connection::serve(std::unique_ptr<Connection> self) {
  // In steps: GCC 12 builds `if (co_await self->run() == ...)` into a call on a dangling object.
  Connection& connection = *self;
  connection.send_without_delay();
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

    const bool announce = keep_alive && ex_->head.version == HttpVersion::Http10;
    if (!co_await write_response(response, announce) || !keep_alive) break;
    if (drain) {
      if (!co_await drain_body(ex_->head.content_length)) break;
      end_request(begin_);
    } else {
      end_request(body_end_);
    }
    if (!ex_) co_return RunOutcome::Idle;
  }
  co_await close_gracefully();
  co_return RunOutcome::Ended;
}

// Closing a socket that still has unread input makes the system reset the connection, and a reset can
// destroy the reply before the client has read it (a refused head, a body left unread). So: send the
// end of output, then discard what the client still sends until it closes too, within a bound.
asio::awaitable<void> Connection::close_gracefully() {
  asio::error_code ignored;
  socket_.shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
  // What is read from here on is thrown away: a large request's buffers need not outlive it.
  ex_.reset();
  std::vector<char> discard(READ_BUFFER_INITIAL);
  std::size_t discarded = 0;
  while (discarded < LINGER_DISCARD_LIMIT) {
    auto [error, n] = co_await socket_.async_read_some(asio::buffer(discard), use_nothrow);
    if (error) break;
    discarded += n;
  }
  socket_.close(ignored);
}

}  // namespace norvale::hub::http1

namespace norvale::hub {

std::size_t connections_on_this_thread() { return http1::CountedConnection::on_this_thread; }

void serve_http1(asio::ip::tcp::socket socket, const asio::ip::tcp::endpoint& peer,
                 std::shared_ptr<IdleRelease> count) {
  // Replies answered at once are sent without waiting (Connection::answer_at_once); the runtime's own
  // reads and writes work the same either way. Failing that, every request takes the full path. A
  // socket its accept made non-blocking already says so.
  if (!socket.non_blocking()) {
    asio::error_code ignored;
    socket.non_blocking(true, ignored);
  }
  http1::Connection::wait_for_request(std::make_unique<http1::Connection>(std::move(socket), peer, std::move(count)),
                                      true);
}

}  // namespace norvale::hub
