#include "server/http2_session.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <exception>
#include <utility>

#include <nghttp2/nghttp2.h>

#include <asio/co_spawn.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

#include "api/routes.h"
#include "http/http_date.h"
#include "server/http2_stream.h"

namespace norvale::hub {
namespace {

constexpr std::string_view TOO_MANY_RESETS_DEBUG = "too_many_internal_resets";

// A header block at the advertised list size needs about HTTP2_MAX_HEADER_LIST_SIZE /
// HTTP2_MAX_FRAME_SIZE frames; a quarter more covers encoding overhead. Without this the library's
// flood guard (8 CONTINUATION frames) would end connections whose header lists we claim to accept.
constexpr std::size_t MAX_CONTINUATIONS =
    HTTP2_MAX_HEADER_LIST_SIZE / HTTP2_MAX_FRAME_SIZE + HTTP2_MAX_HEADER_LIST_SIZE / HTTP2_MAX_FRAME_SIZE / 4;

static_assert(HTTP2_MAX_FRAME_SIZE <= HTTP2_RESPONSE_BUFFER_LIMIT,
              "the data provider queues at most one frame per stream");

std::string_view view(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

nghttp2_nv make_nv(std::string_view name, std::string_view value) {
  // nghttp2_submit_response copies the fields, so the views only need to outlive the call.
  return nghttp2_nv{reinterpret_cast<std::uint8_t*>(const_cast<char*>(name.data())),
                    reinterpret_cast<std::uint8_t*>(const_cast<char*>(value.data())), name.size(), value.size(),
                    NGHTTP2_NV_FLAG_NONE};
}

std::string describe_close(std::uint32_t error_code) {
  if (error_code == NGHTTP2_NO_ERROR) return "stream closed before the body ended";
  return std::string("stream reset: ") + nghttp2_http2_strerror(error_code);
}

// Callbacks run inside nghttp2's C frames, which an exception (an allocation failure while storing
// a field or starting a handler) must not cross: it becomes a fatal session error instead, ending
// only this connection.
template <auto Callback>
struct NoThrow;
template <typename... Args, int (*Callback)(Args...)>
struct NoThrow<Callback> {
  static int call(Args... args) noexcept {
    try {
      return Callback(args...);
    } catch (...) {
      return NGHTTP2_ERR_CALLBACK_FAILURE;
    }
  }
};

}  // namespace

// The nghttp2 callbacks; each runs inside a session call on the session's executor.
struct Http2Callbacks {
  static Http2Session& self(void* user_data) { return *static_cast<Http2Session*>(user_data); }

  static Http2Stream* stream_of(nghttp2_session* session, std::int32_t stream_id) {
    return static_cast<Http2Stream*>(nghttp2_session_get_stream_user_data(session, stream_id));
  }

  static int on_begin_frame(nghttp2_session* session, const nghttp2_frame_hd* hd, void* user_data) {
    // Client streams have odd ids; HEADERS with any other id the library refuses on its own.
    if (hd->type != NGHTTP2_HEADERS || hd->stream_id % 2 == 0) return 0;
    Http2Session& owner = self(user_data);
    if (hd->stream_id >= owner.last_client_stream_id_) {
      owner.last_client_stream_id_ = hd->stream_id;
      return 0;
    }
    // A lower id than one already used: a stream the library still remembers (open, or closed not
    // long ago) it judges itself. Any other cannot be opened any more, and the library would ignore
    // the frame, since a stream it has forgotten looks the same; the client has reused or skipped
    // back to an id, a connection error (RFC 9113 section 5.1.1).
    nghttp2_stream* known = nghttp2_session_find_stream(session, hd->stream_id);
    if (known != nullptr && nghttp2_stream_get_state(known) != NGHTTP2_STREAM_STATE_IDLE) return 0;
    // The library stops reading once it has queued the GOAWAY.
    return nghttp2_session_terminate_session(session, NGHTTP2_PROTOCOL_ERROR) == 0 ? 0 : NGHTTP2_ERR_CALLBACK_FAILURE;
  }

  static int on_begin_headers(nghttp2_session* session, const nghttp2_frame* frame, void* user_data) {
    if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
    Http2Session& owner = self(user_data);
    auto stream = std::make_shared<Http2Stream>(frame->hd.stream_id, owner.executor_);
    if (nghttp2_session_set_stream_user_data(session, frame->hd.stream_id, stream.get()) != 0) return 0;
    owner.streams_.emplace(frame->hd.stream_id, std::move(stream));
    return 0;
  }

  static int on_header(nghttp2_session* session, const nghttp2_frame* frame, const std::uint8_t* name,
                       std::size_t namelen, const std::uint8_t* value, std::size_t valuelen, std::uint8_t,
                       void*) {
    // Trailer fields (a second HEADERS frame) are not part of the request the routes see.
    if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
    Http2Stream* stream = stream_of(session, frame->hd.stream_id);
    if (stream != nullptr) stream->add_field(view(name, namelen), view(value, valuelen), HTTP2_MAX_HEADER_LIST_SIZE);
    return 0;
  }

  static int on_frame_recv(nghttp2_session* session, const nghttp2_frame* frame, void* user_data) {
    if (frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) return 0;
    Http2Stream* stream = stream_of(session, frame->hd.stream_id);
    if (stream == nullptr) return 0;
    Http2Session& owner = self(user_data);
    const bool end_stream = (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0;
    if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST) {
      // The handler starts as soon as the head is complete: routes that never read the body must
      // not wait for it.
      if (end_stream) stream->end_body();
      auto found = owner.streams_.find(frame->hd.stream_id);
      if (found != owner.streams_.end()) owner.dispatch(found->second);
      return 0;
    }
    // A request still sending after its answer has gone out was reset then (see on_frame_send).
    if (end_stream) stream->end_body();
    return 0;
  }

  static int on_data_chunk_recv(nghttp2_session* session, std::uint8_t, std::int32_t stream_id,
                                const std::uint8_t* data, std::size_t len, void*) {
    Http2Stream* stream = stream_of(session, stream_id);
    if (stream != nullptr) stream->add_body(view(data, len));
    return 0;
  }

  static int on_stream_close(nghttp2_session*, std::int32_t stream_id, std::uint32_t error_code, void* user_data) {
    Http2Session& owner = self(user_data);
    // own_resets_ keeps its entry: a reset submitted just before the stream closed still goes out
    // afterwards and must still be recognised as this side's own.
    auto found = owner.streams_.find(stream_id);
    if (found == owner.streams_.end()) return 0;
    found->second->closed = true;
    found->second->fail_body(describe_close(error_code));
    owner.streams_.erase(found);
    return 0;
  }

  static int before_frame_send(nghttp2_session*, const nghttp2_frame* frame, void* user_data) {
    if (frame->hd.type != NGHTTP2_RST_STREAM) return 0;
    return self(user_data).admit_reset(frame->hd.stream_id) ? 0 : NGHTTP2_ERR_CANCEL;
  }

  static int on_frame_not_send(nghttp2_session*, const nghttp2_frame* frame, int, void* user_data) {
    // A reset of ours that the library dropped; forget it so the bookkeeping stays small.
    if (frame->hd.type == NGHTTP2_RST_STREAM) self(user_data).forget_own_reset(frame->hd.stream_id);
    return 0;
  }

  static int on_frame_send(nghttp2_session* session, const nghttp2_frame* frame, void* user_data) {
    Http2Session& owner = self(user_data);
    if (frame->hd.type == NGHTTP2_GOAWAY && owner.goaway_submitted_) {
      owner.goaway_sent_ = true;
      return 0;
    }
    if ((frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) ||
        (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) == 0) {
      return 0;
    }
    Http2Stream* stream = stream_of(session, frame->hd.stream_id);
    if (stream == nullptr) return 0;
    stream->response_sent = true;
    stream->release_response();
    // A complete answer while the client is still sending (an early 405, a 413, a /stop whose body
    // is on its way): the rest of the request is of no use, and a client may wait to finish sending
    // before it reads, so it is told to stop without error (RFC 9113 section 8.1) instead of being
    // left with a stream that never closes.
    if (!stream->body_ended()) owner.reset_stream(*stream, NGHTTP2_NO_ERROR);
    return 0;
  }

  // Runs one request as a task of its own and submits the response. Every step of it runs from the
  // session's executor's queue, never inside an nghttp2 call: it is started from a posted handler,
  // and everything it waits for completes through the queue.
  static asio::awaitable<void> serve_stream(std::shared_ptr<Http2Session> session,
                                            std::shared_ptr<Http2Stream> stream) {
    Response response = co_await handle_request(stream->request());
    stream->response() = std::move(response);
    session->submit_response(*stream);
  }

  static ssize_t read_response(nghttp2_session*, std::int32_t, std::uint8_t* buf, std::size_t length,
                                     std::uint32_t* data_flags, nghttp2_data_source* source, void*) {
    auto* stream = static_cast<Http2Stream*>(source->ptr);
    const std::string_view body = stream->response().body();
    std::size_t& offset = stream->response_offset();
    const std::size_t n = std::min({length, body.size() - offset, HTTP2_RESPONSE_BUFFER_LIMIT});
    std::memcpy(buf, body.data() + offset, n);
    offset += n;
    if (offset == body.size()) *data_flags |= NGHTTP2_DATA_FLAG_EOF;
    return static_cast<ssize_t>(n);
  }
};

std::shared_ptr<Http2Session> Http2Session::create(asio::any_io_executor executor, asio::ip::tcp::endpoint peer) {
  return std::shared_ptr<Http2Session>(new Http2Session(std::move(executor), peer));
}

Http2Session::Http2Session(asio::any_io_executor executor, asio::ip::tcp::endpoint peer)
    : executor_(std::move(executor)), peer_(peer) {}

Http2Session::~Http2Session() {
  // Reached on whichever thread drops the last owner; by then nothing else can touch the session.
  if (session_ != nullptr) nghttp2_session_del(session_);
}

bool Http2Session::start() {
  nghttp2_session_callbacks* callbacks = nullptr;
  if (nghttp2_session_callbacks_new(&callbacks) != 0) return false;
  nghttp2_session_callbacks_set_on_begin_frame_callback(callbacks, NoThrow<&Http2Callbacks::on_begin_frame>::call);
  nghttp2_session_callbacks_set_on_begin_headers_callback(callbacks, NoThrow<&Http2Callbacks::on_begin_headers>::call);
  nghttp2_session_callbacks_set_on_header_callback(callbacks, NoThrow<&Http2Callbacks::on_header>::call);
  nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, NoThrow<&Http2Callbacks::on_frame_recv>::call);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks,
                                                            NoThrow<&Http2Callbacks::on_data_chunk_recv>::call);
  nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, NoThrow<&Http2Callbacks::on_stream_close>::call);
  nghttp2_session_callbacks_set_before_frame_send_callback(callbacks,
                                                           NoThrow<&Http2Callbacks::before_frame_send>::call);
  nghttp2_session_callbacks_set_on_frame_send_callback(callbacks, NoThrow<&Http2Callbacks::on_frame_send>::call);
  nghttp2_session_callbacks_set_on_frame_not_send_callback(callbacks,
                                                           NoThrow<&Http2Callbacks::on_frame_not_send>::call);

  nghttp2_option* options = nullptr;
  if (nghttp2_option_new(&options) != 0) {
    nghttp2_session_callbacks_del(callbacks);
    return false;
  }
  nghttp2_option_set_max_continuations(options, MAX_CONTINUATIONS);
  // Closed streams stay remembered (at most HTTP2_MAX_CONCURRENT_STREAMS of them): without them the
  // library cannot tell a frame on a closed stream, owed STREAM_CLOSED, from one on a stream it never
  // saw.

  const int rv = nghttp2_session_server_new2(&session_, callbacks, this, options);
  nghttp2_option_del(options);
  nghttp2_session_callbacks_del(callbacks);
  if (rv != 0) {
    session_ = nullptr;
    return false;
  }

  // No ENABLE_PUSH: this server never pushes, and the client's setting only concerns what it accepts.
  const std::array<nghttp2_settings_entry, 4> settings{{
      {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, HTTP2_MAX_CONCURRENT_STREAMS},
      {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, HTTP2_INITIAL_WINDOW_SIZE},
      {NGHTTP2_SETTINGS_MAX_FRAME_SIZE, HTTP2_MAX_FRAME_SIZE},
      {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, HTTP2_MAX_HEADER_LIST_SIZE},
  }};
  if (nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings.data(), settings.size()) != 0) return false;
  return nghttp2_session_set_local_window_size(session_, NGHTTP2_FLAG_NONE, 0,
                                               static_cast<std::int32_t>(HTTP2_CONNECTION_WINDOW_SIZE)) == 0;
}

bool Http2Session::receive(std::string_view bytes) {
  if (session_ == nullptr || goaway_submitted_) return true;
  const auto rv = nghttp2_session_mem_recv(session_, reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
  return rv >= 0;
}

bool Http2Session::pull_output(std::string& out, std::size_t max) {
  if (session_ == nullptr) return false;
  // Reset however the pull ends: left set by an exception, it would keep every later response from
  // being announced.
  struct Pulling {
    explicit Pulling(bool& flag) noexcept : flag_(flag) { flag_ = true; }
    ~Pulling() { flag_ = false; }
    Pulling(const Pulling&) = delete;
    Pulling& operator=(const Pulling&) = delete;
    bool& flag_;
  } pulling(pulling_);
  while (out.size() < max && !goaway_sent_) {
    const std::uint8_t* data = nullptr;
    const auto n = nghttp2_session_mem_send(session_, &data);
    if (n < 0) return false;
    if (n == 0) break;
    out.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
  }
  return true;
}

bool Http2Session::wants_read() const {
  return session_ != nullptr && !goaway_submitted_ && nghttp2_session_want_read(session_) != 0;
}

bool Http2Session::done() const {
  if (session_ == nullptr || goaway_sent_) return true;
  return nghttp2_session_want_read(session_) == 0 && nghttp2_session_want_write(session_) == 0;
}

void Http2Session::close() {
  closed_ = true;
  output_listener_ = nullptr;
  for (auto& [id, stream] : streams_) {
    stream->closed = true;
    stream->fail_body("connection closed before the body ended");
  }
  streams_.clear();
}

void Http2Session::dispatch(const std::shared_ptr<Http2Stream>& stream) {
  if (stream->dispatched) return;
  stream->dispatched = true;
  if (stream->header_list_too_large()) {
    // Answered here: an oversized request never reaches the routes.
    stream->response() = Response(431, std::string_view(), std::string_view());
    submit_response(*stream);
    return;
  }
  stream->finish_head(peer_);
  // A task of its own: while it waits (for its body, or for blocking work on a lane), the other
  // streams of this connection keep moving. Started from the queue, not from here: this runs inside
  // the library's receive call, which the handler's first steps must not re-enter. Should the post
  // fail (no memory), the exception ends the connection through the callback's failure.
  asio::post(executor_, [session = shared_from_this(), stream] { session->start_handler(stream); });
}

void Http2Session::start_handler(const std::shared_ptr<Http2Stream>& stream) {
  if (closed_ || stream->closed) return;
  try {
    asio::co_spawn(executor_, Http2Callbacks::serve_stream(shared_from_this(), stream),
                   [session = shared_from_this(), stream](const std::exception_ptr& error) {
                     // handle_request does not fail, but memory may run out anywhere in the task:
                     // the stream is then reset rather than left unanswered. This runs from the
                     // queue, outside any library call.
                     if (error) session->fail_stream(*stream);
                   });
  } catch (const std::exception&) {
    fail_stream(*stream);
  }
}

void Http2Session::fail_stream(Http2Stream& stream) {
  if (closed_ || stream.closed || stream.responded) return;
  stream.responded = true;
  reset_stream(stream, NGHTTP2_INTERNAL_ERROR);
  notify_output();
}

void Http2Session::submit_response(Http2Stream& stream) {
  if (closed_ || stream.closed || stream.responded) return;
  const Response& response = stream.response();

  char status[3];
  const auto code = std::min<std::uint16_t>(std::max<std::uint16_t>(response.status(), 100), 999);
  std::to_chars(status, status + 3, code);
  char length[20];
  const auto length_end = std::to_chars(length, length + sizeof(length), response.body().size()).ptr;
  const std::string date(current_http_date());

  // Nothing below throws: a failure above leaves the stream unanswered for the caller to reset.
  stream.responded = true;
  // The handler is done with the request; only the response is still needed.
  stream.release_request();

  std::array<nghttp2_nv, 4> fields{};
  std::size_t count = 0;
  fields[count++] = make_nv(":status", std::string_view(status, 3));
  if (!response.content_type().empty()) fields[count++] = make_nv("content-type", response.content_type());
  fields[count++] = make_nv("content-length", std::string_view(length, static_cast<std::size_t>(length_end - length)));
  fields[count++] = make_nv("date", date);

  nghttp2_data_provider provider{};
  provider.source.ptr = &stream;
  provider.read_callback = Http2Callbacks::read_response;
  const bool has_body = !response.body().empty() && !stream.is_head();
  if (nghttp2_submit_response(session_, stream.id(), fields.data(), count, has_body ? &provider : nullptr) != 0) {
    reset_stream(stream, NGHTTP2_INTERNAL_ERROR);
  }
  notify_output();
}

void Http2Session::reset_stream(Http2Stream& stream, std::uint32_t error_code) {
  // A second request would be dropped by the library but counted here as pending forever.
  if (stream.reset_submitted) return;
  stream.reset_submitted = true;
  submit_reset(stream.id(), error_code);
}

void Http2Session::submit_reset(std::int32_t stream_id, std::uint32_t error_code) {
  if (nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, stream_id, error_code) != 0) return;
  try {
    ++own_resets_[stream_id];
  } catch (const std::exception&) {
    // No memory to remember it as ours: it still goes out, counted as an answer to a client's error.
  }
}

bool Http2Session::forget_own_reset(std::int32_t stream_id) {
  auto own = own_resets_.find(stream_id);
  if (own == own_resets_.end()) return false;
  if (--own->second == 0) own_resets_.erase(own);
  return true;
}

bool Http2Session::admit_reset(std::int32_t stream_id) {
  if (forget_own_reset(stream_id)) return true;
  if (internal_resets_ < HTTP2_MAX_INTERNAL_RESETS) {
    ++internal_resets_;
    return true;
  }
  if (!goaway_submitted_) {
    goaway_submitted_ = true;
    const auto* debug = reinterpret_cast<const std::uint8_t*>(TOO_MANY_RESETS_DEBUG.data());
    nghttp2_submit_goaway(session_, NGHTTP2_FLAG_NONE, nghttp2_session_get_last_proc_stream_id(session_),
                          NGHTTP2_ENHANCE_YOUR_CALM, debug, TOO_MANY_RESETS_DEBUG.size());
  }
  return false;
}

void Http2Session::notify_output() {
  // While the owner is pulling it sees the new output anyway.
  if (!pulling_ && output_listener_) output_listener_();
}

}  // namespace norvale::hub
