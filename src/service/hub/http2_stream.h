#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/steady_timer.hpp>

#include "service/hub/http_message.h"

namespace norvale::hub {

// One request stream of an HTTP/2 session: the request as received, its body, and the response on
// its way out.
//
// Threading: every member is read and written on the session's strand, with two exceptions. The
// request fields are written on the strand before the handler is started and only read afterwards,
// so the handler may read request() from a worker thread. read_all() may be called from any thread;
// it hops to the strand itself. The session and the handler share ownership, so the stream outlives
// whichever of them finishes first.
class Http2Stream final : public BodyStream, public std::enable_shared_from_this<Http2Stream> {
 public:
  // Body bytes kept before the route says how many it wants. The start body limit is the largest
  // any route asks for; anything longer is only ever answered "too large", so it is not stored.
  static constexpr std::size_t DEFAULT_BODY_CAP = 1024 * 1024;

  Http2Stream(std::int32_t id, asio::any_io_executor strand) : id_(id), strand_(std::move(strand)) {}

  std::int32_t id() const { return id_; }

  // --- request head (strand, before dispatch) ---
  // Counts a field as HTTP/2 does (name + value + 32) and keeps it unless the list is already too
  // long; pseudo-header fields set the method and path.
  void add_field(std::string_view name, std::string_view value, std::size_t list_limit);
  bool header_list_too_large() const { return header_list_too_large_; }
  std::size_t header_list_size() const { return header_list_size_; }
  // Freezes the request for the handler.
  void finish_head(const asio::ip::tcp::endpoint& peer);
  const Request& request() const { return request_; }
  // A HEAD response carries the length of its body but not the body.
  bool is_head() const { return method_ == "HEAD"; }

  // --- request body (strand) ---
  void add_body(std::string_view data);
  void end_body();
  void fail_body(std::string description);
  bool body_ended() const { return body_ended_; }

  asio::awaitable<BodyReadResult> read_all(std::size_t limit) override;

  // --- response (strand) ---
  Response& response() { return response_; }
  std::size_t& response_offset() { return response_offset_; }
  bool closed = false;       // the session closed the stream; nothing more may be submitted
  bool dispatched = false;   // the handler was started
  bool responded = false;    // the response was submitted

 private:
  asio::awaitable<BodyReadResult> collect_body(std::size_t limit);
  void wake_reader();

  std::int32_t id_;
  asio::any_io_executor strand_;

  std::vector<std::pair<std::string, std::string>> fields_;
  std::vector<HeaderField> field_views_;
  std::string method_;
  std::string path_;
  std::size_t header_list_size_ = 0;
  bool header_list_too_large_ = false;
  Request request_;

  std::string body_;
  std::optional<std::uint64_t> announced_length_;  // content-length, already checked by the library
  std::size_t body_cap_ = DEFAULT_BODY_CAP;
  bool body_overflow_ = false;
  bool body_ended_ = false;
  std::optional<std::string> body_failure_;
  bool body_read_started_ = false;
  std::unique_ptr<asio::steady_timer> body_event_;

  Response response_;
  std::size_t response_offset_ = 0;
};

}  // namespace norvale::hub
