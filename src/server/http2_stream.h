#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/steady_timer.hpp>

#include "http/http_message.h"

namespace norvale::hub {

// One request stream of an HTTP/2 session: the request as received, its body, and the response on
// its way out.
//
// Memory follows what the client sent, never what it references: HPACK lets one byte of a header
// block repeat a 4 KiB table entry, so of the head only the fields the route table consults are kept
// (method, path, content-type, :authority and host, origin, sec-fetch-site), the first of each, and
// the rest are counted for the list limit and dropped. The
// request and its body are let go once the response is submitted, the response once it has gone
// out; body bytes that arrive after that are counted and dropped.
//
// Threading: every member is read and written on the session's executor, with two exceptions. The
// request fields are written there before the handler is started and only read afterwards, so a
// handler may read request() from any thread. read_all() may be called from any thread; it hops to
// the session's executor itself (the service's handlers already run there). The session and the handler share ownership, so the stream outlives
// whichever of them finishes first.
class Http2Stream final : public BodyStream, public std::enable_shared_from_this<Http2Stream> {
 public:
  // Body bytes kept before the route says how many it wants. The start body limit is the largest
  // any route asks for; anything longer is only ever answered "too large", so it is not stored. A
  // request that goes on past it after its answer is not worth receiving to its end.
  static constexpr std::size_t DEFAULT_BODY_CAP = 1024 * 1024;

  // `executor` is the session's.
  Http2Stream(std::int32_t id, asio::any_io_executor executor) : id_(id), executor_(std::move(executor)) {}

  std::int32_t id() const { return id_; }

  // --- request head (session's executor, before dispatch) ---
  // Counts a field as HTTP/2 does (name + value + 32) whether or not it is kept; keeps the first of
  // each field the route table consults unless the list is already too long. Pseudo-header fields
  // set the method, path (without query or fragment) and authority.
  void add_field(std::string_view name, std::string_view value, std::size_t list_limit);
  bool header_list_too_large() const { return header_list_too_large_; }
  std::size_t header_list_size() const { return header_list_size_; }
  // Freezes the request for the handler: :authority is its authority and the host field its host,
  // each when present; content-type, origin and sec-fetch-site are its header fields.
  void finish_head(const asio::ip::tcp::endpoint& peer);
  const Request& request() const { return request_; }
  // A HEAD response carries the length of its body but not the body.
  bool is_head() const { return head_; }

  // --- request body (session's executor) ---
  // Keeps the bytes while a route may still read them; after the response only counts them.
  void add_body(std::string_view data);
  void end_body();
  void fail_body(std::string description);
  bool body_ended() const { return body_ended_; }
  // The request has gone, or announced it would go, past DEFAULT_BODY_CAP.
  bool past_body_bound() const;

  asio::awaitable<BodyReadResult> read_all(std::size_t limit) override;

  // --- response (session's executor) ---
  Response& response() { return response_; }
  std::size_t& response_offset() { return response_offset_; }
  // The handler is done with the request: its fields and body go, later body bytes are dropped.
  void release_request();
  // The response has gone out in full.
  void release_response();
  bool closed = false;           // the session closed the stream; nothing more may be submitted
  bool dispatched = false;       // the handler was started
  bool responded = false;        // the response was submitted
  bool response_sent = false;    // the response has gone out in full
  bool reset_submitted = false;  // this side asked for the stream to be reset

 private:
  asio::awaitable<BodyReadResult> collect_body(std::size_t limit);
  void wake_reader();

  std::int32_t id_;
  asio::any_io_executor executor_;

  std::string method_;
  std::string path_;
  std::string content_type_;
  std::string authority_;  // :authority
  std::string host_;
  std::string origin_;
  std::string fetch_site_;  // sec-fetch-site
  bool has_content_type_ = false;
  bool has_authority_ = false;
  bool has_host_ = false;
  bool has_origin_ = false;
  bool has_fetch_site_ = false;
  bool head_ = false;
  std::array<HeaderField, 3> kept_fields_{};  // views of the kept fields above, for request_.headers
  std::size_t header_list_size_ = 0;
  bool header_list_too_large_ = false;
  Request request_;

  std::string body_;
  std::uint64_t body_received_ = 0;                // every DATA byte, kept or not
  std::optional<std::uint64_t> announced_length_;  // content-length, already checked by the library
  std::size_t body_cap_ = DEFAULT_BODY_CAP;
  bool body_overflow_ = false;
  bool body_ended_ = false;
  bool request_released_ = false;
  std::optional<std::string> body_failure_;
  bool body_read_started_ = false;
  std::unique_ptr<asio::steady_timer> body_event_;

  Response response_;
  std::size_t response_offset_ = 0;
};

}  // namespace norvale::hub
