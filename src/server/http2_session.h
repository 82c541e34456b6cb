#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

#include <asio/any_io_executor.hpp>
#include <asio/ip/tcp.hpp>

struct nghttp2_session;

namespace norvale::hub {

// Settings every HTTP/2 connection announces.
inline constexpr std::uint32_t HTTP2_INITIAL_WINDOW_SIZE = 1024 * 1024;
inline constexpr std::uint32_t HTTP2_CONNECTION_WINDOW_SIZE = 1024 * 1024;
inline constexpr std::uint32_t HTTP2_MAX_FRAME_SIZE = 16 * 1024;
inline constexpr std::uint32_t HTTP2_MAX_HEADER_LIST_SIZE = 16 * 1024 * 1024;
// Streams a client may hold open at once (RFC 9113's recommended minimum). Each open stream costs
// memory the client does not pay for, and an answered stream stays open until the client ends it.
// The library refuses a stream past the limit with REFUSED_STREAM until the client has acknowledged
// the setting, and treats it as a connection error (PROTOCOL_ERROR) afterwards. The same number bounds
// the closed streams it remembers to tell a closed stream from one never opened.
inline constexpr std::uint32_t HTTP2_MAX_CONCURRENT_STREAMS = 100;
// Response bytes queued per stream. The data provider copies one frame at a time straight out of the
// finished response, so a stream never holds more than one frame (at most HTTP2_MAX_FRAME_SIZE bytes
// with the peer's default) on top of the response itself.
inline constexpr std::size_t HTTP2_RESPONSE_BUFFER_LIMIT = 400 * 1024;
// Streams the server may reset because the client broke the protocol; the next one ends the
// connection with GOAWAY ENHANCE_YOUR_CALM "too_many_internal_resets".
inline constexpr std::size_t HTTP2_MAX_INTERNAL_RESETS = 1024;

class Http2Stream;

// One server-side HTTP/2 session over bytes handed in and out by its owner; it never touches a socket.
//
// Threading: every member function, and every nghttp2 call behind it, runs on `executor`, which runs
// its handlers one at a time (the connection's worker). Each request's handler is a task of its own on
// the same executor, started outside any nghttp2 call; the work that blocks it goes to the blocking
// lanes, so the other streams keep moving meanwhile. Handlers keep the session alive through shared
// ownership, so it outlives its connection: after close() their responses are dropped.
class Http2Session : public std::enable_shared_from_this<Http2Session> {
 public:
  // `executor` runs the session and its request handlers; `peer` is handed to the routes.
  static std::shared_ptr<Http2Session> create(asio::any_io_executor executor, asio::ip::tcp::endpoint peer);
  ~Http2Session();
  Http2Session(const Http2Session&) = delete;
  Http2Session& operator=(const Http2Session&) = delete;

  // Queues the server's SETTINGS and the connection window. False if the session cannot be set up.
  bool start();

  // Feeds received bytes (the client preface first). False when the connection must end at once
  // (a bad preface, a flood, an out-of-memory failure); protocol errors that the session answers
  // with GOAWAY return true and end the connection through done().
  bool receive(std::string_view bytes);

  // Appends what the session wants to send to `out` until nothing is left or `out` holds at least
  // `max` bytes. False on a fatal session error.
  bool pull_output(std::string& out, std::size_t max);

  // Whether more input is of use.
  bool wants_read() const;
  // Whether the connection has nothing left to do: both sides finished, or a GOAWAY that ends the
  // connection has gone out with the bytes pulled so far.
  bool done() const;

  // Called (on the executor) whenever a handler queued new output while the owner was not pulling.
  void set_output_listener(std::function<void()> listener) { output_listener_ = std::move(listener); }

  // The connection is gone: body readers fail, later responses are dropped, the listener is cleared.
  void close();

  std::size_t internal_resets() const { return internal_resets_; }

 private:
  Http2Session(asio::any_io_executor executor, asio::ip::tcp::endpoint peer);

  friend struct Http2Callbacks;
  void dispatch(const std::shared_ptr<Http2Stream>& stream);
  void start_handler(const std::shared_ptr<Http2Stream>& stream);
  // Resets a stream whose handler failed, unless it was answered or is gone.
  void fail_stream(Http2Stream& stream);
  void submit_response(Http2Stream& stream);
  void submit_reset(std::int32_t stream_id, std::uint32_t error_code);
  // Resets a stream once, however often asked.
  void reset_stream(Http2Stream& stream, std::uint32_t error_code);
  // Decides the fate of an RST_STREAM frame the library is about to send: true to send it.
  bool admit_reset(std::int32_t stream_id);
  // Consumes one pending reset of ours on the stream; false if there is none.
  bool forget_own_reset(std::int32_t stream_id);
  void notify_output();

  nghttp2_session* session_ = nullptr;
  asio::any_io_executor executor_;
  asio::ip::tcp::endpoint peer_;
  std::unordered_map<std::int32_t, std::shared_ptr<Http2Stream>> streams_;
  // RST_STREAM frames this side submitted and not yet sent, per stream; every other RST_STREAM the
  // library sends answers a protocol error of the client.
  std::unordered_map<std::int32_t, int> own_resets_;
  std::size_t internal_resets_ = 0;
  // The highest stream id a client HEADERS frame has named.
  std::int32_t last_client_stream_id_ = 0;
  bool goaway_submitted_ = false;
  bool goaway_sent_ = false;
  bool closed_ = false;
  bool pulling_ = false;
  std::function<void()> output_listener_;
};

}  // namespace norvale::hub
