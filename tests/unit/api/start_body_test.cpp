/*
 * Tests how decode_start_body turns a request into either StartParams or a Rejection. FakeBody
 * stands in for the connection: it hands back a prepared read result and records the calls, so a
 * test can also check whether and with what limit the body was read. post_start() builds the
 * request and run() drives the coroutine to its end on a local event loop.
 */
#include "api/start_body.h"

#include <array>
#include <exception>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <gtest/gtest.h>

namespace norvale::hub {
namespace {

// Answers read_all with a prepared result and remembers how it was called.
class FakeBody final : public BodyStream {
 public:
  explicit FakeBody(BodyReadResult result) : result_(std::move(result)) {}

  asio::awaitable<BodyReadResult> read_all(std::size_t limit) override {
    ++calls;
    last_limit = limit;
    // Returns a copy of the member, so a second read would get the same answer and show up only in
    // the call count.
    co_return result_;
  }

  int calls = 0;
  std::size_t last_limit = 0;

 private:
  BodyReadResult result_;
};

// Callers pass literals or VALID_BODY, so the characters behind the view last for the whole run.
BodyReadResult complete(std::string_view data) { return BodyReadResult{BodyReadResult::Status::Complete, data, {}}; }

std::variant<StartParams, Rejection> run(const Request& request) {
  asio::io_context context;
  std::optional<std::variant<StartParams, Rejection>> outcome;
  asio::co_spawn(context, decode_start_body(request), [&](std::exception_ptr error, auto value) {
    // Comes before value is used: with an error, value is just a default-constructed variant,
    // which would look like a success with empty StartParams.
    if (error) std::rethrow_exception(error);
    outcome = std::move(value);
  });
  context.run();
  // The loop also ends when it has no work left while the coroutine is still suspended; this
  // reports that case instead of reading an empty optional.
  if (!outcome) throw std::runtime_error("decode_start_body did not finish");
  return std::move(*outcome);
}

// The headers are passed as a view, so the caller's array has to live until run() returns; body
// may be null.
Request post_start(std::span<const HeaderField> headers, BodyStream* body) {
  Request request;
  request.method = "POST";
  request.path = "/start";
  request.headers = headers;
  request.body = body;
  return request;
}

// In the raw string both backslashes reach the decoder, where the JSON escape makes them one: the
// path becomes C:\core.exe. The text is 34 bytes long.
constexpr std::string_view VALID_BODY = R"({"path":"C:\\core.exe","arg":"-d"})";

TEST(DecodeStartBody, RefusesOtherContentTypesWithoutReadingTheBody) {
  FakeBody body(complete(VALID_BODY));
  // The Host field comes first so that the content type has to be searched for, not just taken
  // from the front.
  const std::array headers{HeaderField{"Host", "x"}, HeaderField{"Content-Type", "text/plain"}};
  const auto outcome = run(post_start(headers, &body));
  ASSERT_TRUE(std::holds_alternative<Rejection>(outcome));
  EXPECT_EQ(std::get<Rejection>(outcome).kind, RejectionKind::UnsupportedContentType);
  EXPECT_EQ(std::get<Rejection>(outcome).text, UNSUPPORTED_CONTENT_TYPE_TEXT);
  EXPECT_EQ(body.calls, 0);
}

TEST(DecodeStartBody, OnlyTheFirstContentTypeCounts) {
  struct Row {
    const char* label;
    std::array<HeaderField, 2> headers;
    bool accepted;
  };
  // A later Content-Type neither rescues nor spoils the first, whatever the case of the names.
  // Without one the body is accepted as JSON.
  const std::array rows{
      Row{"json first", {HeaderField{"content-type", "application/json"}, HeaderField{"Content-Type", "text/plain"}},
          true},
      Row{"text first", {HeaderField{"CONTENT-TYPE", "text/plain"}, HeaderField{"content-type", "application/json"}},
          false},
      Row{"no content type", {HeaderField{"Accept", "text/plain"}, HeaderField{"Content-Length", "34"}}, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    FakeBody body(complete(VALID_BODY));
    const auto outcome = run(post_start(row.headers, &body));
    EXPECT_EQ(std::holds_alternative<StartParams>(outcome), row.accepted);
    EXPECT_EQ(body.calls, row.accepted ? 1 : 0);
  }
}

TEST(DecodeStartBody, DecodesTheCollectedBodyWithinTheLimit) {
  FakeBody body(complete(VALID_BODY));
  const std::array headers{HeaderField{"Content-Type", "application/json; charset=utf-8"}};
  const auto outcome = run(post_start(headers, &body));
  ASSERT_TRUE(std::holds_alternative<StartParams>(outcome));
  // The extra parentheses keep the comma inside the braces from splitting the macro's arguments.
  EXPECT_EQ(std::get<StartParams>(outcome), (StartParams{"C:\\core.exe", "-d"}));
  EXPECT_EQ(body.calls, 1);
  EXPECT_EQ(body.last_limit, START_BODY_LIMIT);
}

TEST(DecodeStartBody, TurnsEachFailureIntoItsRejection) {
  struct Row {
    const char* label;
    BodyReadResult read;
    RejectionKind kind;
    std::string text;
  };
  // The column counts the bytes consumed: {"path":"a"} has 12, and the missing field is noticed at
  // its closing brace, while an empty body fails at column 0. A stream failure carries its own
  // message into the text after a fixed prefix.
  const std::vector<Row> rows{
      {"too large", {BodyReadResult::Status::TooLarge, {}, {}}, RejectionKind::BodyTooLarge,
       std::string(BODY_TOO_LARGE_TEXT)},
      {"stream failed", {BodyReadResult::Status::Failed, {}, "connection reset by peer"}, RejectionKind::BodyUnreadable,
       "Request body read error: connection reset by peer"},
      {"malformed", complete(R"({"path":"a"})"), RejectionKind::BodyMalformed,
       "Request body deserialize error: missing field `arg` at line 1 column 12"},
      {"empty", complete(""), RejectionKind::BodyMalformed,
       "Request body deserialize error: EOF while parsing a value at line 1 column 0"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    FakeBody body(row.read);
    // No headers, so the content type check passes and each row gets as far as the read.
    const auto outcome = run(post_start({}, &body));
    // Stops before std::get, which would throw if the variant held StartParams.
    ASSERT_TRUE(std::holds_alternative<Rejection>(outcome));
    EXPECT_EQ(std::get<Rejection>(outcome).kind, row.kind);
    EXPECT_EQ(std::get<Rejection>(outcome).text, row.text);
  }
}

TEST(DecodeStartBody, AnAbsentBodyIsEmpty) {
  // A null body must give the same text as the "empty" row above, so a client cannot tell a
  // missing body from one of zero length.
  const auto outcome = run(post_start({}, nullptr));
  ASSERT_TRUE(std::holds_alternative<Rejection>(outcome));
  EXPECT_EQ(std::get<Rejection>(outcome).text,
            "Request body deserialize error: EOF while parsing a value at line 1 column 0");
}

}  // namespace
}  // namespace norvale::hub
