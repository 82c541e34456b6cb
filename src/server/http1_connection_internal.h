// The HTTP/1 connection's class, shared by the two units that define its member functions:
// http1_connection.cpp (the connection's life: the wait for input, heads, responses, the lingering
// close) and http1_body.cpp (a request body: read for the route that asks for it, or drained so that
// the next request can be read). Nothing else includes it; serve_http1 in http1_connection.h is the way in.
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
#include <asio/buffer.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/use_awaitable.hpp>

#include "http/http1_parser.h"
#include "http/http1_response.h"
#include "http/http_message.h"
#include "server/http1_connection.h"

namespace norvale::hub::http1 {

inline constexpr std::size_t FIRST_READ_SIZE = 128;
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

class Connection {
 public:
  Connection(asio::ip::tcp::socket socket, const asio::ip::tcp::endpoint& peer, CountedConnection counted)
      : counted_(std::move(counted)), socket_(std::move(socket)), peer_(peer) {}

  // Waits for the next request without a task: all an idle connection holds is this object and a
  // read of the first bytes into it. Input starts a task that takes a buffer, reads the rest, and
  // serves requests for as long as bytes are pending, then hands the connection back here; every
  // request takes that one path.
  static void wait_for_request(std::unique_ptr<Connection> self);

 private:
  friend class Http1Body;

  enum class HeadOutcome : std::uint8_t { Request, Http2, Closed };
  enum class RunOutcome : std::uint8_t { Idle, Ended };

  static asio::awaitable<void> serve(std::unique_ptr<Connection> self, std::size_t first);
  asio::awaitable<RunOutcome> run();

  asio::awaitable<HeadOutcome> read_head();
  std::optional<std::string_view> request_authority();
  bool make_room();
  void make_room_after_head();
  asio::awaitable<bool> write_response(const Response& response, ConnectionField connection, bool last);
  asio::awaitable<bool> send_all(std::array<asio::const_buffer, 2> parts, bool last);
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
  asio::ip::tcp::socket socket_;
  asio::ip::tcp::endpoint peer_;
  std::unique_ptr<Exchange> ex_;
  // Where an idle connection's wait for input puts the first bytes of the next request. Most heads fit.
  std::array<char, FIRST_READ_SIZE> first_bytes_{};
  // Bytes [begin_, end_) of ex_->buffer are received but not yet used. While a request is being
  // served, its head (and the views into it) lives at [begin_, head_end_) and must not move.
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
  std::size_t head_end_ = 0;
  std::size_t body_end_ = 0;  // where the next request starts once the body has been read
  BodyState body_state_ = BodyState::Unread;
  bool body_read_called_ = false;
};

}  // namespace norvale::hub::http1
