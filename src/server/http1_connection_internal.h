// The HTTP/1 connection's class, shared by the two units that define its member functions:
// http1_connection.cpp (the connection's life: heads, responses, the lingering close) and
// http1_body.cpp (a request body: read for the route that asks for it, or drained so that the next
// request can be read). Nothing else includes it; serve_http1 in http1_connection.h is the way in.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/use_awaitable.hpp>

#include "http/http1_parser.h"
#include "http/http_message.h"
#include "server/idle_release.h"
#include "server/request_socket.h"

namespace norvale::hub::http1 {

inline constexpr auto use_nothrow = asio::experimental::as_tuple(asio::use_awaitable);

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

// Tells the count of open connections that this one has ended, whatever ended it, and keeps the
// tally of connections_on_this_thread (a connection is created and destroyed on the thread that
// serves it).
class CountedConnection {
 public:
  explicit CountedConnection(std::shared_ptr<IdleRelease> count) : count_(std::move(count)) {
    ++on_this_thread;
  }
  ~CountedConnection() {
    // The runtime's teardown destroys what its workers left on another thread; no one counts by then.
    if (on_this_thread > 0) --on_this_thread;
    if (count_) count_->closed();
  }
  static inline thread_local std::size_t on_this_thread = 0;
  CountedConnection(const CountedConnection&) = delete;
  CountedConnection& operator=(const CountedConnection&) = delete;

 private:
  std::shared_ptr<IdleRelease> count_;
};

// Large enough for the requests control clients send; see Connection::idle_read_.
inline constexpr std::size_t IDLE_READ_SIZE = 256;

class Connection {
 public:
  Connection(asio::ip::tcp::socket socket, const asio::ip::tcp::endpoint& peer, std::shared_ptr<IdleRelease> count)
      : counted_(std::move(count)), socket_(std::move(socket)), peer_(peer) {}

  // Waits for the next request without a coroutine: all an idle connection holds is this object and
  // the pending read. The first bytes start a task that serves requests for as long as more are
  // pending, then hands the connection back here. `nothing_there`: the socket has nothing to read,
  // and its event loop has run nothing since that was learned (see RequestSocket).
  static void wait_for_request(std::unique_ptr<Connection> self, bool nothing_there = false);

 private:
  friend class Http1Body;

  enum class HeadOutcome : std::uint8_t { Request, Http2, Closed };
  enum class RunOutcome : std::uint8_t { Idle, Ended };

  static void on_idle_read(std::unique_ptr<Connection> self, std::size_t n);
  static bool answer_at_once(std::unique_ptr<Connection>& self, std::size_t n);
  // `in_turn`: called in the same turn of the event loop as the read that brought the request.
  static void after_answer(std::unique_ptr<Connection> self, bool keep_alive, bool close_at_once, bool in_turn);
  static asio::awaitable<void> linger(std::unique_ptr<Connection> self);
  void send_without_delay();
  static asio::awaitable<void> serve(std::unique_ptr<Connection> self);
  asio::awaitable<RunOutcome> run();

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

  // What a request needs, from its first byte until it has been answered. An idle connection (no
  // unused bytes between requests) holds none of it: with many clients keeping connections open, the
  // buffer and the head's field table would otherwise be most of the service's memory.
  struct Exchange {
    Exchange() : buffer(READ_BUFFER_INITIAL) { out.reserve(256); }
    std::vector<char> buffer;
    HeadParser parser;
    RequestHead head;
    std::string joined_hosts;  // the list value of several Host lines, for the request being served
    std::string body_storage;  // bodies that do not fit behind the head
    std::string out;           // response head
  };

  const CountedConnection counted_;
  RequestSocket socket_;
  asio::ip::tcp::endpoint peer_;
  std::unique_ptr<Exchange> ex_;
  // Bytes [begin_, end_) of ex_->buffer are received but not yet used. While a request is being
  // served, its head (and the views into it) lives at [begin_, head_end_) and must not move.
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
  std::size_t head_end_ = 0;
  std::size_t body_end_ = 0;  // where the next request starts once the body has been read
  BodyState body_state_ = BodyState::Unread;
  bool body_read_called_ = false;
  bool without_delay_ = false;  // TCP_NODELAY is set (see send_without_delay)
  // An idle connection waits for its next request with a read into this; a request that fits (most
  // do) costs one read, as before, and a longer one continues in the exchange's buffer.
  std::array<char, IDLE_READ_SIZE> idle_read_;
};

}  // namespace norvale::hub::http1
