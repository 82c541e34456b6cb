#include "server/http2_stream.h"

#include <charconv>
#include <initializer_list>
#include <span>
#include <string>
#include <system_error>
#include <utility>

#include <asio/co_spawn.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

namespace norvale::hub {

namespace {

// Frees a string's buffer; assigning an empty string may keep it.
void release(std::string& text) { std::string().swap(text); }

// Keeps the first of a repeated field: a copy of each repeat could multiply what a client sent (one
// byte of HPACK names a whole table entry), and a browser sends each field the checks read only once.
void keep_first(std::string& kept, bool& has, std::string_view value) {
  if (has) return;
  kept = value;
  has = true;
}

}  // namespace

void Http2Stream::add_field(std::string_view name, std::string_view value, std::size_t list_limit) {
  // The HTTP/2 size of a header list: every field's name and value plus 32 octets of overhead.
  header_list_size_ += name.size() + value.size() + 32;
  if (header_list_size_ > list_limit && !header_list_too_large_) {
    header_list_too_large_ = true;
    // Nothing of an oversized list is kept; the stream is only ever answered 431.
    for (std::string* kept : {&method_, &path_, &content_type_, &authority_, &host_, &origin_, &fetch_site_}) {
      release(*kept);
    }
  }
  if (header_list_too_large_) return;
  // The library has already refused repeated pseudo-header fields, fields out of order and names
  // that are not lower case.
  if (name == ":method") {
    method_ = value;
  } else if (name == ":path") {
    // Cut where an HTTP/1 request target is cut, so both versions route a path alike.
    path_ = value.substr(0, value.find_first_of("?#"));
  } else if (name == ":authority") {
    authority_ = value;
    has_authority_ = true;
  } else if (name == "content-type") {
    keep_first(content_type_, has_content_type_, value);  // the first is the one a route reads
  } else if (name == "host") {
    keep_first(host_, has_host_, value);
  } else if (name == "origin") {
    keep_first(origin_, has_origin_, value);
  } else if (name == "sec-fetch-site") {
    keep_first(fetch_site_, has_fetch_site_, value);
  } else if (name == "content-length") {
    std::uint64_t length = 0;
    const auto parsed = std::from_chars(value.data(), value.data() + value.size(), length);
    if (parsed.ec == std::errc() && parsed.ptr == value.data() + value.size()) announced_length_ = length;
  }
}

void Http2Stream::finish_head(const asio::ip::tcp::endpoint& peer) {
  head_ = method_ == "HEAD";
  request_.method = method_;
  request_.path = path_;
  std::size_t count = 0;
  if (has_content_type_) kept_fields_[count++] = HeaderField{"content-type", content_type_};
  if (has_origin_) kept_fields_[count++] = HeaderField{"origin", origin_};
  if (has_fetch_site_) kept_fields_[count++] = HeaderField{"sec-fetch-site", fetch_site_};
  request_.headers = std::span<const HeaderField>(kept_fields_.data(), count);
  if (has_authority_) request_.authority = authority_;
  if (has_host_) request_.host = host_;
  request_.body = this;
  request_.peer = peer;
}

void Http2Stream::release_request() {
  request_released_ = true;
  request_ = Request();
  kept_fields_ = {};
  for (std::string* kept : {&method_, &path_, &content_type_, &authority_, &host_, &origin_, &fetch_site_, &body_}) {
    release(*kept);
  }
}

void Http2Stream::release_response() {
  // Swapped out rather than assigned, so that the body's buffer is freed here.
  Response sent;
  std::swap(response_, sent);
  response_offset_ = 0;
}

bool Http2Stream::past_body_bound() const {
  return body_received_ > DEFAULT_BODY_CAP || (announced_length_ && *announced_length_ > DEFAULT_BODY_CAP);
}

void Http2Stream::add_body(std::string_view data) {
  body_received_ += data.size();
  if (request_released_ || body_overflow_ || body_failure_) return;
  if (data.size() > body_cap_ - body_.size()) {
    // Past the limit: stop keeping the body. Later DATA is still taken off the connection (flow
    // control goes on) and dropped, and the response ends the stream.
    body_overflow_ = true;
    release(body_);
    wake_reader();
    return;
  }
  // Grows with what arrives, never by what content-length announces.
  body_.append(data);
}

void Http2Stream::end_body() {
  body_ended_ = true;
  wake_reader();
}

void Http2Stream::fail_body(std::string description) {
  if (body_ended_ || body_failure_) return;
  body_failure_ = std::move(description);
  wake_reader();
}

void Http2Stream::wake_reader() {
  if (body_event_) body_event_->cancel();
}

asio::awaitable<BodyReadResult> Http2Stream::read_all(std::size_t limit) {
  // The service's handlers already run on the session's executor: no hop, and no completion to post
  // that could be lost if memory ran out.
  if (co_await asio::this_coro::executor == executor_) {
    BodyReadResult result = co_await collect_body(limit);
    co_return result;
  }
  // The body state belongs to the session's executor; a caller elsewhere is taken there and back.
  // The closure is named rather than a temporary of the co_await expression: GCC 12 destroys a
  // closure temporary of a co_await expression twice, which would release the owner twice.
  auto collect = [self = shared_from_this(), limit]() { return self->collect_body(limit); };
  BodyReadResult result = co_await asio::co_spawn(executor_, std::move(collect), asio::use_awaitable);
  co_return result;
}

asio::awaitable<BodyReadResult> Http2Stream::collect_body(std::size_t limit) {
  BodyReadResult result;
  if (body_read_started_) {
    result.status = BodyReadResult::Status::Failed;
    result.error = "request body already read";
    co_return result;
  }
  body_read_started_ = true;
  // A body announced longer than the limit is refused without waiting for any of it.
  if (announced_length_ && *announced_length_ > limit) body_overflow_ = true;
  if (!body_overflow_) {
    body_cap_ = limit;
    if (body_.size() > limit) {
      body_overflow_ = true;
      release(body_);
    }
  }
  body_event_ = std::make_unique<asio::steady_timer>(executor_, asio::steady_timer::time_point::max());
  for (;;) {
    if (body_overflow_) {
      result.status = BodyReadResult::Status::TooLarge;
      break;
    }
    if (body_ended_) {
      result.status = BodyReadResult::Status::Complete;
      result.data = body_;
      break;
    }
    if (body_failure_) {
      result.status = BodyReadResult::Status::Failed;
      result.error = *body_failure_;
      break;
    }
    // Used as an event: cancelled by whatever changes the body state.
    co_await body_event_->async_wait(asio::experimental::as_tuple(asio::use_awaitable));
  }
  body_event_.reset();
  co_return result;
}

}  // namespace norvale::hub
