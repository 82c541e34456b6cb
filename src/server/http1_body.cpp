// The body of an HTTP/1 request, on the connection's own buffer: read for the route that asks for it
// (in place behind the head when it fits; Content-Length or chunked; "100 Continue" first when the
// client asked for it), or drained unread after the response so that the next request can be read.
#include "server/http1_connection_internal.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>

#include <asio/buffer.hpp>
#include <asio/write.hpp>

#include "http/http1_chunked.h"
#include "http/http1_parser.h"
#include "http/http1_response.h"
#include "http/http_message.h"

namespace norvale::hub::http1 {
namespace {

// A chunked body is read into the buffer behind its head, so that the head's views stay put; this
// much room there keeps those reads from degenerating into tiny ones.
constexpr std::size_t CHUNKED_READ_ROOM = 4'096;
constexpr std::string_view CLOSED_EARLY = "connection closed before message completed";

}  // namespace

asio::awaitable<BodyReadResult> Http1Body::read_all(std::size_t limit) { return connection_.read_body(limit); }

// A chunked body is decoded from the bytes behind the head, refilled in place; make sure there is
// room, re-parsing so the views follow the moved head.
void Connection::make_room_after_head() {
  if (ex_->buffer.size() - head_end_ >= CHUNKED_READ_ROOM) return;
  std::memmove(ex_->buffer.data(), ex_->buffer.data() + begin_, end_ - begin_);
  end_ -= begin_;
  head_end_ -= begin_;
  begin_ = 0;
  if (ex_->buffer.size() - head_end_ < CHUNKED_READ_ROOM) ex_->buffer.resize(head_end_ + CHUNKED_READ_ROOM);
  const ParseResult again = parse_request_head(std::string_view(ex_->buffer.data(), end_), ex_->head);
  (void)again;  // the same bytes parse the same way
}

asio::awaitable<bool> Connection::send_continue() {
  auto [error, n] = co_await asio::async_write(socket_, asio::buffer(CONTINUE_RESPONSE), use_nothrow);
  (void)n;
  co_return !error;
}

BodyReadResult Connection::body_failed(std::string_view why) {
  body_state_ = BodyState::Failed;
  BodyReadResult result;
  result.status = BodyReadResult::Status::Failed;
  result.error = std::string(why);
  return result;
}

asio::awaitable<BodyReadResult> Connection::read_body(std::size_t limit) {
  if (body_read_called_) {
    BodyReadResult again;
    again.status = BodyReadResult::Status::Failed;
    again.error = "request body already read";
    co_return again;
  }
  body_read_called_ = true;
  switch (ex_->head.framing) {
    case BodyFraming::None:
      body_state_ = BodyState::Complete;
      body_end_ = head_end_;
      co_return BodyReadResult{};
    case BodyFraming::ContentLength:
      co_return co_await read_sized_body(limit);
    case BodyFraming::Chunked:
      co_return co_await read_chunked_body(limit);
  }
  co_return body_failed("unknown body framing");
}

asio::awaitable<BodyReadResult> Connection::read_sized_body(std::size_t limit) {
  const std::uint64_t length = ex_->head.content_length;
  if (length > limit) {
    // Refused unread, and without inviting the client to send it.
    body_state_ = BodyState::TooLarge;
    co_return BodyReadResult{BodyReadResult::Status::TooLarge, {}, {}};
  }
  const auto size = static_cast<std::size_t>(length);
  if (ex_->head.expect_continue && !co_await send_continue()) co_return body_failed(CLOSED_EARLY);

  BodyReadResult result;
  if (head_end_ + size <= ex_->buffer.size()) {
    // Fits behind the head: read it in place, no copy.
    while (end_ - head_end_ < size) {
      auto [error, n] = co_await socket_.async_read_some(
          asio::buffer(ex_->buffer.data() + end_, ex_->buffer.size() - end_), use_nothrow);
      if (error) co_return body_failed(CLOSED_EARLY);
      end_ += n;
    }
    body_end_ = head_end_ + size;
    result.data = std::string_view(ex_->buffer.data() + head_end_, size);
  } else {
    // Memory follows the bytes that arrive, never the length announced: the body fills the rest of
    // the read buffer first, then a store that at most doubles each time it is full.
    while (end_ < ex_->buffer.size()) {
      auto [error, n] = co_await socket_.async_read_some(
          asio::buffer(ex_->buffer.data() + end_, ex_->buffer.size() - end_), use_nothrow);
      if (error) co_return body_failed(CLOSED_EARLY);
      end_ += n;
    }
    std::size_t filled = end_ - head_end_;
    ex_->body_storage.assign(ex_->buffer.data() + head_end_, filled);
    while (filled < size) {
      if (filled == ex_->body_storage.size()) {
        ex_->body_storage.resize(std::min(size, std::max(filled * 2, READ_BUFFER_INITIAL)));
      }
      // Never past the body, so the next request's bytes are not taken.
      auto [error, n] = co_await socket_.async_read_some(
          asio::buffer(ex_->body_storage.data() + filled, ex_->body_storage.size() - filled), use_nothrow);
      if (error) co_return body_failed(CLOSED_EARLY);
      filled += n;
    }
    end_ = head_end_;
    body_end_ = head_end_;
    result.data = ex_->body_storage;
  }
  body_state_ = BodyState::Complete;
  co_return result;
}

asio::awaitable<BodyReadResult> Connection::read_chunked_body(std::size_t limit) {
  if (ex_->head.expect_continue && !co_await send_continue()) co_return body_failed(CLOSED_EARLY);
  ChunkedDecoder decoder;
  ex_->body_storage.clear();
  std::size_t at = head_end_;
  while (true) {
    const ChunkedDecoder::Step step =
        decoder.feed(std::string_view(ex_->buffer.data() + at, end_ - at), ex_->body_storage, limit);
    at += step.consumed;
    switch (step.status) {
      case ChunkedDecoder::Status::Done:
        body_state_ = BodyState::Complete;
        body_end_ = at;
        co_return BodyReadResult{BodyReadResult::Status::Complete, ex_->body_storage, {}};
      case ChunkedDecoder::Status::TooLarge:
        body_state_ = BodyState::TooLarge;
        co_return BodyReadResult{BodyReadResult::Status::TooLarge, {}, {}};
      case ChunkedDecoder::Status::Invalid:
        co_return body_failed(decoder.error());
      case ChunkedDecoder::Status::NeedMore:
        break;
    }
    // Everything behind the head has been decoded; refill that space.
    end_ = head_end_;
    at = head_end_;
    auto [error, n] = co_await socket_.async_read_some(asio::buffer(ex_->buffer.data() + end_, ex_->buffer.size() - end_),
                                                        use_nothrow);
    if (error) co_return body_failed(CLOSED_EARLY);
    end_ += n;
  }
}

// Discards an unread body of known length so that the next request can be read.
asio::awaitable<bool> Connection::drain_body(std::uint64_t remaining) {
  const std::size_t buffered = end_ - head_end_;
  if (remaining <= buffered) {
    end_request(head_end_ + static_cast<std::size_t>(remaining));
    co_return true;
  }
  remaining -= buffered;
  begin_ = end_ = head_end_ = 0;
  while (true) {
    auto [error, n] = co_await socket_.async_read_some(asio::buffer(ex_->buffer), use_nothrow);
    if (error) co_return false;
    if (n >= remaining) {
      begin_ = static_cast<std::size_t>(remaining);
      end_ = n;
      co_return true;
    }
    remaining -= n;
  }
}

}  // namespace norvale::hub::http1
