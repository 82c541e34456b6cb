/*
 * Drives Http2Stream directly, with no socket or session: fields and body bytes go in through
 * plain calls, and the tests look at the resulting request, the size checks and what read_all
 * gives back. The body-reading tests use a two-thread pool with a strand: stream changes run on
 * the strand while a coroutine on the pool awaits read_all, and a promise carries the result to
 * the waiting test thread. The head and body-bound tests never run their io_context; it only
 * supplies the executor a stream is built with. Where a test looks at the parsed request,
 * finish_head comes after the last add_field and before request().
 */
#include "server/http2_stream.h"

#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <gtest/gtest.h>

namespace norvale::hub {
namespace {

using Status = BodyReadResult::Status;

// What the session does to a stream on its strand as frames arrive.
struct Step {
  enum Kind { Data, End, Fail } kind;
  // The bytes to add for Data, the error message for Fail; not used for End.
  std::string text;
};

// Touches the stream without any locking, so both callers run it in a handler on the strand that
// the stream was built with.
void apply(Http2Stream& stream, const Step& step) {
  switch (step.kind) {
    case Step::Data: stream.add_body(step.text); break;
    case Step::End: stream.end_body(); break;
    case Step::Fail: stream.fail_body(step.text); break;
  }
}

// A worker pool with a strand, like a connection's: the reader runs on the pool, the stream's
// state changes on the strand.
class Http2StreamTest : public ::testing::Test {
 protected:
  // The guard counts as outstanding work, so run() does not return while the pool has nothing to
  // do. The threads start in the constructor's body, once the members are all built.
  Http2StreamTest() : guard_(asio::make_work_guard(pool_)), strand_(asio::make_strand(pool_)) {
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { pool_.run(); });
  }
  ~Http2StreamTest() override {
    guard_.reset();
    // A read that timed out or a timer still pending would keep run() going even without the
    // guard; stop() makes it return regardless. The threads must then be joined, since destroying
    // a joinable std::thread terminates the program.
    pool_.stop();
    for (auto& t : threads_) t.join();
  }

  // Shared, because the timer handler and the reading coroutine each hold the stream and may
  // outlast the test body when a read never completes.
  std::shared_ptr<Http2Stream> make_stream() {
    return std::make_shared<Http2Stream>(1, asio::any_io_executor(strand_));
  }

  // Runs `steps` on the strand, in order, after `delay`.
  void on_strand(std::shared_ptr<Http2Stream> stream, std::vector<Step> steps, std::chrono::milliseconds delay) {
    // The timer is built on the strand, so its handler runs there too. The handler holds the
    // timer: if it were destroyed on return from here, the wait would be cancelled and the
    // handler, which ignores its error code, would apply the steps at once instead of after the
    // delay.
    auto timer = std::make_shared<asio::steady_timer>(strand_, delay);
    timer->async_wait([timer, stream, steps = std::move(steps)](asio::error_code) {
      for (const Step& step : steps) apply(*stream, step);
    });
  }

  // Reads the body from a worker (not the strand); the data is copied out while the stream lives.
  struct Outcome {
    Status status;
    std::string data;
    std::string error;
  };
  // Blocks the test thread until the read is done. An empty result means that no outcome arrived
  // within five seconds.
  std::optional<Outcome> read(std::shared_ptr<Http2Stream> stream, std::size_t limit) {
    // Shared: a read that never completes must not outlive what it reports to.
    auto done = std::make_shared<std::promise<Outcome>>();
    auto future = done->get_future();
    // co_spawn keeps the lambda for as long as the coroutine runs, and with it the captured stream
    // and promise, so a late read still has both.
    asio::co_spawn(
        pool_,
        [stream, limit, done]() -> asio::awaitable<void> {
          BodyReadResult result = co_await stream->read_all(limit);
          done->set_value(Outcome{result.status, std::string(result.data), result.error});
        },
        [](std::exception_ptr) {});
    // An exception in the coroutine is swallowed by the completion handler and leaves the promise
    // unset. As `done` is still held here, the promise is not broken either, and the wait simply
    // runs out.
    if (future.wait_for(std::chrono::seconds(5)) != std::future_status::ready) return std::nullopt;
    return future.get();
  }

  // Declared ahead of the guard and the strand, which are built from it and have to be destroyed
  // before it.
  asio::io_context pool_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  asio::strand<asio::io_context::executor_type> strand_;
  std::vector<std::thread> threads_;
};

// One body-reading scenario. The expected data is empty unless the status is Complete, and the
// expected error is empty unless it is Failed.
struct Row {
  const char* label;
  std::size_t limit;
  std::optional<std::string> announced;  // a content-length field
  std::vector<Step> before;              // applied before the read starts
  std::vector<Step> after;               // applied while the reader waits
  Status status;
  std::string data;
  std::string error;
};

TEST_F(Http2StreamTest, ReadAllTable) {
  // The limit is inclusive: with 4, "abcd" completes, while a fifth byte gives TooLarge although
  // no End follows. An announced length of 5 gives the same result before a single byte has come.
  const Row rows[] = {
      {"complete before the read", 10, {}, {{Step::Data, "ab"}, {Step::Data, "c"}, {Step::End, ""}}, {},
       Status::Complete, "abc", ""},
      {"completed while the reader waits", 10, {}, {{Step::Data, "a"}}, {{Step::Data, "b"}, {Step::End, ""}},
       Status::Complete, "ab", ""},
      {"empty body", 10, {}, {}, {{Step::End, ""}}, Status::Complete, "", ""},
      {"exactly the limit", 4, {}, {}, {{Step::Data, "abcd"}, {Step::End, ""}}, Status::Complete, "abcd", ""},
      {"one byte past the limit, no end needed", 4, {}, {}, {{Step::Data, "abcd"}, {Step::Data, "e"}},
       Status::TooLarge, "", ""},
      {"past the limit before the read", 4, {}, {{Step::Data, "abcde"}, {Step::End, ""}}, {}, Status::TooLarge,
       "", ""},
      {"announced longer than the limit, nothing sent", 4, "5", {}, {}, Status::TooLarge, "", ""},
      {"announced within the limit", 4, "2", {}, {{Step::Data, "ab"}, {Step::End, ""}}, Status::Complete, "ab",
       ""},
      {"reset while the reader waits", 10, {}, {{Step::Data, "ab"}}, {{Step::Fail, "stream reset: CANCEL"}},
       Status::Failed, "", "stream reset: CANCEL"},
      {"a failure after the end changes nothing", 10, {}, {{Step::Data, "a"}, {Step::End, ""}, {Step::Fail, "x"}},
       {}, Status::Complete, "a", ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    auto stream = make_stream();
    std::vector<Step> before = row.before;
    auto announced = row.announced;
    // Waiting on this promise lets the posted lambda capture the loop's locals by reference, and
    // ensures that the `before` steps are applied when the read starts.
    std::promise<void> ready;
    asio::post(strand_, [&] {
      if (announced) stream->add_field("content-length", *announced, 1 << 20);
      for (const Step& step : before) apply(*stream, step);
      ready.set_value();
    });
    ready.get_future().wait();
    // Scheduled ahead of the read because read() blocks this thread. The 20 ms give the coroutine
    // time to reach its wait, so that the steps arrive while it is suspended.
    on_strand(stream, row.after, std::chrono::milliseconds(20));
    auto outcome = read(stream, row.limit);
    ASSERT_TRUE(outcome.has_value()) << "read_all never completed";
    EXPECT_EQ(outcome->status, row.status);
    EXPECT_EQ(outcome->data, row.data);
    EXPECT_EQ(outcome->error, row.error);
  }
}

// The zero delay leaves open whether the body is there before the first read or arrives during it;
// both must complete. The second read has to finish with Failed rather than wait for a body that
// was already handed out.
TEST_F(Http2StreamTest, SecondReadFails) {
  auto stream = make_stream();
  on_strand(stream, {{Step::Data, "x"}, {Step::End, ""}}, std::chrono::milliseconds(0));
  auto first = read(stream, 10);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->status, Status::Complete);
  auto second = read(stream, 10);
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->status, Status::Failed);
}

TEST(Http2StreamHead, HeaderListIsCountedAsHttp2DoesAndDroppedWhenTooLong) {
  asio::io_context context;
  Http2Stream stream(1, context.get_executor());
  stream.add_field(":method", "POST", 200);  // 7 + 4 + 32 = 43
  stream.add_field(":path", "/start?x=1", 200);  // 5 + 10 + 32 = 47
  stream.add_field("content-type", "text/plain", 200);  // 12 + 10 + 32 = 54
  // 43 + 47 + 54 = 144, within the limit of 200. The whole ":path" value counts, including the
  // query that the request's path leaves out.
  EXPECT_EQ(stream.header_list_size(), 144u);
  EXPECT_FALSE(stream.header_list_too_large());
  stream.finish_head(asio::ip::tcp::endpoint());
  EXPECT_EQ(stream.request().method, "POST");
  EXPECT_EQ(stream.request().path, "/start");
  // Only content-type is listed here; ":method" and ":path" go to members of their own.
  ASSERT_EQ(stream.request().headers.size(), 1u);
  EXPECT_NE(find_header(stream.request().headers, "content-type"), nullptr);

  Http2Stream longer(3, context.get_executor());
  longer.add_field(":method", "POST", 200);
  longer.add_field(":path", "/start?x=1", 200);
  longer.add_field("content-type", "text/plain", 200);
  longer.add_field("x", std::string(24, 'a'), 200);  // 1 + 24 + 32 = 57: 201 in all
  // The fourth field takes the list from 144 to 201, one past the limit given with each call.
  EXPECT_TRUE(longer.header_list_too_large());
}

// HPACK lets a client name a 4 KiB table entry with one byte: a head of 4,150 such references costs
// it about 4 KiB to send and adds up to just under the 16 MiB list limit. The stream counts every
// field but keeps none of those that no route reads.
TEST(Http2StreamHead, FieldsNoRouteReadsAreCountedNotKept) {
  asio::io_context context;
  Http2Stream stream(1, context.get_executor());
  constexpr std::size_t LIMIT = 16 * 1024 * 1024;
  const std::string padding(4001 - 5, 'a');  // "x-pad" and its value: 4,001 bytes
  stream.add_field(":method", "POST", LIMIT);
  stream.add_field(":path", "/start", LIMIT);
  stream.add_field("content-type", "application/json", LIMIT);
  for (int i = 0; i < 4150; ++i) stream.add_field("x-pad", padding, LIMIT);
  // 43 + 43 + 60 + 4150 * 4033 = 16,737,096, which is 40,120 short of the 16,777,216 allowed. Nine
  // more padding fields would still fit and a tenth would not, so raising the count or the padding
  // can tip the next check.
  EXPECT_EQ(stream.header_list_size(), (7 + 4 + 32) + (5 + 6 + 32) + (12 + 16 + 32) + 4150u * (4001 + 32));
  ASSERT_FALSE(stream.header_list_too_large());
  stream.finish_head(asio::ip::tcp::endpoint());
  EXPECT_EQ(stream.request().method, "POST");
  EXPECT_EQ(stream.request().path, "/start");
  ASSERT_EQ(stream.request().headers.size(), 1u);
  EXPECT_EQ(stream.request().headers[0].name, "content-type");
  EXPECT_EQ(stream.request().headers[0].value, "application/json");
}

// What the stream keeps of a head: the fields the route table reads, the first of each; `kept` is
// every header field handed on, as "name: value".
struct HeadRow {
  const char* label;
  std::vector<std::pair<std::string, std::string>> fields;
  std::string path;
  // Missing and empty are different results: no ":authority" field gives nullopt, an empty one
  // gives an empty string.
  std::optional<std::string> authority;
  std::optional<std::string> host;
  std::vector<std::string> kept;
};

TEST(Http2StreamHead, WhatTheRequestCarries) {
  // The path ends at whichever of '?' and '#' comes first: "/ping?a=1#x" is cut at the '?', and
  // "/pi#n?g" at the '#', which leaves "/pi".
  const HeadRow rows[] = {
      {"query cut", {{":path", "/start?x=1"}}, "/start", {}, {}, {}},
      {"fragment cut, as an HTTP/1 target is", {{":path", "/ping#x"}}, "/ping", {}, {}, {}},
      {"fragment after a query", {{":path", "/ping?a=1#x"}}, "/ping", {}, {}, {}},
      {"question mark inside a fragment", {{":path", "/pi#n?g"}}, "/pi", {}, {}, {}},
      {":authority", {{":authority", "127.0.0.1:47890"}}, "", "127.0.0.1:47890", {}, {}},
      {"host without :authority", {{"host", "localhost"}}, "", {}, "localhost", {}},
      // Both are handed on, so that the host check judges each.
      {":authority and host", {{":authority", "127.0.0.1"}, {"host", "evil.example"}}, "", "127.0.0.1",
       "evil.example", {}},
      {"the first host", {{"host", "localhost"}, {"host", "evil.example"}}, "", {}, "localhost", {}},
      {"an empty :authority is still one", {{":authority", ""}}, "", "", {}, {}},
      {"no authority at all", {{"x-host", "localhost"}}, "", {}, {}, {}},
      {"the first content-type", {{"content-type", "application/json"}, {"content-type", "text/plain"}}, "", {}, {},
       {"content-type: application/json"}},
      {"origin and sec-fetch-site, the first of each",
       {{"origin", "http://evil.test"},
        {"sec-fetch-site", "cross-site"},
        {"sec-fetch-mode", "navigate"},
        {"origin", "http://localhost"},
        {"sec-fetch-site", "same-origin"}},
       "",
       {},
       {},
       {"origin: http://evil.test", "sec-fetch-site: cross-site"}},
      {"every kept field at once",
       {{"sec-fetch-site", "none"}, {"user-agent", "x"}, {"content-type", "text/plain"}, {"origin", "null"}},
       "",
       {},
       {},
       {"content-type: text/plain", "origin: null", "sec-fetch-site: none"}},
  };
  asio::io_context context;
  for (const HeadRow& row : rows) {
    SCOPED_TRACE(row.label);
    Http2Stream stream(1, context.get_executor());
    stream.add_field(":method", "GET", 1 << 20);
    for (const auto& [name, value] : row.fields) stream.add_field(name, value, 1 << 20);
    stream.finish_head(asio::ip::tcp::endpoint());
    const Request& request = stream.request();
    EXPECT_EQ(request.path, row.path);
    EXPECT_EQ(request.authority, row.authority);
    EXPECT_EQ(request.host, row.host);
    std::vector<std::string> kept;
    for (const HeaderField& field : request.headers) kept.push_back(std::string(field.name) + ": " + std::string(field.value));
    // The comparison includes order, and the expected order is content-type, origin,
    // sec-fetch-site whatever order they arrived in: the last row sends sec-fetch-site first and
    // finds it last.
    EXPECT_EQ(kept, row.kept);
  }
}

TEST(Http2StreamBody, TheBoundCountsEveryByteAndAnAnnouncedLength) {
  asio::io_context context;
  // A quarter of the cap, so that four chunks reach it exactly and one more byte passes it. This
  // needs a cap divisible by four; otherwise the four chunks fall short and the extra byte may not
  // cross the bound.
  const std::string chunk(Http2Stream::DEFAULT_BODY_CAP / 4, 'x');

  Http2Stream within(1, context.get_executor());
  for (int i = 0; i < 4; ++i) within.add_body(chunk);
  EXPECT_FALSE(within.past_body_bound());
  within.add_body("x");
  EXPECT_TRUE(within.past_body_bound());

  // Bytes that arrive after the request was let go are dropped, but still count.
  Http2Stream answered(3, context.get_executor());
  answered.add_field(":method", "GET", 1 << 20);
  answered.add_field(":path", "/ping", 1 << 20);
  answered.finish_head(asio::ip::tcp::endpoint());
  answered.release_request();
  // Releasing clears what finish_head had filled in: the method was "GET" until then.
  EXPECT_EQ(answered.request().method, "");
  EXPECT_EQ(answered.request().body, nullptr);
  for (int i = 0; i < 4; ++i) answered.add_body(chunk);
  EXPECT_FALSE(answered.past_body_bound());
  answered.add_body("x");
  EXPECT_TRUE(answered.past_body_bound());

  Http2Stream announced(5, context.get_executor());
  // The announced length alone decides here, as no body byte is added: exactly the cap is within
  // the bound, one more is past it.
  announced.add_field("content-length", std::to_string(Http2Stream::DEFAULT_BODY_CAP), 1 << 20);
  EXPECT_FALSE(announced.past_body_bound());
  Http2Stream announced_over(7, context.get_executor());
  announced_over.add_field("content-length", std::to_string(Http2Stream::DEFAULT_BODY_CAP + 1), 1 << 20);
  EXPECT_TRUE(announced_over.past_body_bound());
}

}  // namespace
}  // namespace norvale::hub
