// The HTTP/1 connection's class, shared by the two units that define its member functions:
// http1_connection.cpp (the connection's life: heads, responses, the lingering close) and
// http1_body.cpp (a request body: read for the route that asks for it, or drained so that the next
// request can be read). Nothing else includes it; serve_http1 in http1_connection.h is the way in.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/use_awaitable.hpp>

#include "service/hub/http/http1_parser.h"
#include "service/hub/http/http_message.h"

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

class Connection {
 public:
  explicit Connection(asio::ip::tcp::socket socket) : socket_(std::move(socket)), buffer_(READ_BUFFER_INITIAL) {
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

}  // namespace norvale::hub::http1
