/*
 * Tests the route table from the inside out: how two rejections are ranked, how a run of them is
 * folded into one, and what handle_request answers to whole requests. The request tests go through
 * run(), which drives the coroutine on an event loop of its own and returns the finished Response.
 * They pass in a RecordingBody, so that each can check not only the reply but also that a refusal
 * came before the body was touched.
 */
#include "api/routes.h"

#include <array>
#include <optional>
#include <span>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <gtest/gtest.h>

#include "api/blocking_work.h"
#include "build_config.h"

namespace norvale::hub {
namespace {

// The number in the text gives each kind its own wording; the tests compare addresses and kinds,
// not this text.
Rejection make(RejectionKind kind) { return Rejection{kind, "k" + std::to_string(static_cast<int>(kind))}; }

TEST(RankRejections, FollowsTheRankingTable) {
  using K = RejectionKind;
  struct Row {
    const char* label;
    // The order of the two matters because a tie goes to the later one.
    K later;
    K earlier;
    bool later_wins;
  };
  // A 405 gives way to any other kind here, even to a 400, which is numerically lower. Between the
  // other kinds the higher status wins: a 413 from an earlier route stays ahead of a 400 from a
  // later one. With equal status the later rejection is taken, also when the kinds differ, as with
  // the two 400s.
  const std::array rows{
      Row{"405 earlier loses to 415 later", K::UnsupportedContentType, K::WrongMethod, true},
      Row{"405 later loses to 400 earlier", K::WrongMethod, K::BodyMalformed, false},
      Row{"405 vs 405: later wins (equal)", K::WrongMethod, K::WrongMethod, true},
      Row{"higher status wins: 415 later over 400 earlier", K::UnsupportedContentType, K::BodyUnreadable, true},
      Row{"higher status wins: 415 earlier over 400 later", K::BodyMalformed, K::UnsupportedContentType, false},
      Row{"equal 400: later wins", K::BodyUnreadable, K::BodyMalformed, true},
      Row{"413 beats 400", K::BodyMalformed, K::BodyTooLarge, false},
      Row{"405 loses even to a lower status", K::WrongMethod, K::BodyUnreadable, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    // Both are named locals because rank_rejections returns one of its arguments by reference, and
    // a temporary would be gone before the comparison.
    const Rejection later = make(row.later);
    const Rejection earlier = make(row.earlier);
    // Comparing addresses tells which argument won even when both have the same kind, as in the
    // row with two 405s.
    EXPECT_EQ(&rank_rejections(later, earlier), row.later_wins ? &later : &earlier);
  }
}

TEST(RouteRejection, FoldKeepsTheWinnerAcrossFourRoutes) {
  // The 415 arrives second: it displaces the first 405, and the two 405s after it must not
  // displace it in turn. A fold that just kept the latest rejection would end with WrongMethod.
  RouteRejection collected;
  EXPECT_TRUE(collected.not_found());
  collected.add(make(RejectionKind::WrongMethod));             // ping
  collected.add(make(RejectionKind::UnsupportedContentType));  // start
  collected.add(make(RejectionKind::WrongMethod));             // stop
  collected.add(make(RejectionKind::WrongMethod));             // logs
  // Stops the test here if nothing was collected, before chosen() is asked for a winner.
  ASSERT_FALSE(collected.not_found());
  EXPECT_EQ(collected.chosen().kind, RejectionKind::UnsupportedContentType);
}

// A body that records whether the route table read it.
class RecordingBody final : public BodyStream {
 public:
  asio::awaitable<BodyReadResult> read_all(std::size_t) override {
    // Set when the coroutine is awaited, not when read_all is merely called, because an asio
    // awaitable starts suspended.
    read = true;
    co_return BodyReadResult{BodyReadResult::Status::Complete, "{}", {}};
  }
  bool read = false;
};

// Runs one request to its end on the calling thread, so the tests can stay free of coroutines.
// Leaving out the authority means the request names none, which the host check lets through.
Response run(std::string_view method, std::string_view path, std::span<const HeaderField> headers, BodyStream& body,
             std::optional<std::string_view> authority = std::nullopt) {
  asio::io_context io;
  Request request;
  request.method = method;
  request.path = path;
  request.headers = headers;
  request.authority = authority;
  request.body = &body;
  std::optional<Response> response;
  asio::co_spawn(io, handle_request(request), [&](std::exception_ptr error, Response r) {
    // An exception from the handler leaves io.run() and fails the calling test; it is rethrown
    // first because the Response passed along with an error is only a default-constructed one.
    if (error) std::rethrow_exception(error);
    response = std::move(r);
  });
  io.run();
  // A lane thread that handed the reply back may still be inside the post that woke this loop: the
  // io_context may go only once the lanes hold nothing of it, as the runtime's shutdown does.
  wait_for_blocking_work();
  return std::move(*response);
}

TEST(HandleRequest, MethodBeforePathAndTheRankedRejection) {
  struct Row {
    const char* method;
    const char* path;
    std::uint16_t status;
    std::string_view body;
  };
  // Only the first path segment selects a route, so "/ping/extra/segments" is still ping, and the
  // leading slash may be missing. It is compared as it stands: other case, "%69" for the letter i
  // and the empty first segment of "//ping" do not match. A path no route knows gets 405 rather
  // than 404, since the routes for the other method have already refused the method.
  const std::array rows{
      Row{"GET", "/ping", 200, ALLOWED_CORE_SHA256},
      Row{"GET", "/ping/", 200, ALLOWED_CORE_SHA256},
      Row{"GET", "/ping/extra/segments", 200, ALLOWED_CORE_SHA256},
      Row{"GET", "ping", 200, ALLOWED_CORE_SHA256},
      Row{"GET", "/PING", 405, WRONG_METHOD_TEXT},
      Row{"GET", "/p%69ng", 405, WRONG_METHOD_TEXT},
      Row{"GET", "//ping", 405, WRONG_METHOD_TEXT},
      Row{"GET", "/", 405, WRONG_METHOD_TEXT},
      Row{"GET", "", 405, WRONG_METHOD_TEXT},
      Row{"HEAD", "/ping", 405, WRONG_METHOD_TEXT},
      Row{"get", "/ping", 405, WRONG_METHOD_TEXT},
      Row{"POST", "/ping", 405, WRONG_METHOD_TEXT},
      Row{"PUT", "/stop", 405, WRONG_METHOD_TEXT},
      Row{"DELETE", "/logs", 405, WRONG_METHOD_TEXT},
      Row{"GET", "/start", 405, WRONG_METHOD_TEXT},
      Row{"POST", "/stop", 200, ""},
      Row{"POST", "/stop/now", 200, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.method) + " " + row.path);
    // A new body for each row, as the flag is never set back.
    RecordingBody body;
    const Response response = run(row.method, row.path, {}, body);
    EXPECT_EQ(response.status(), row.status);
    EXPECT_EQ(response.body(), row.body);
    EXPECT_EQ(response.content_type(), TEXT_PLAIN_UTF8);
    EXPECT_FALSE(body.read) << "only the start route reads a body";
  }
}

TEST(HandleRequest, LogsReplyCarriesPlainTextWithoutCharset) {
  RecordingBody body;
  // The log text is not compared, only the status and the type, which differs from the
  // TEXT_PLAIN_UTF8 of the ping and stop replies.
  const Response response = run("GET", "/logs", {}, body);
  EXPECT_EQ(response.status(), 200);
  EXPECT_EQ(response.content_type(), TEXT_PLAIN);
}

TEST(HandleRequest, StartBodyRejectionOutranksTheWrongMethods) {
  // With POST to /start the routes for other methods answer 405 and the start route 415 for this
  // type; the ranking must let the 415 through.
  const std::array headers{HeaderField{"Content-Type", "text/plain"}};
  RecordingBody body;
  const Response response = run("POST", "/start", headers, body);
  EXPECT_EQ(response.status(), 415);
  EXPECT_EQ(response.body(), UNSUPPORTED_CONTENT_TYPE_TEXT);
  EXPECT_FALSE(body.read) << "a refused content type is decided before the body is read";
}

TEST(HandleRequest, AForeignAuthorityIsRefusedBeforeAnyRoute) {
  struct Row {
    const char* label;
    const char* method;
    const char* path;
    std::optional<std::string_view> authority;
    std::uint16_t status;
    std::string_view body;
  };
  // The DELETE row would end in 405 if it reached the routes, so its 403 proves that the host is
  // judged first. No authority passes, an empty one does not.
  const std::array rows{
      Row{"loopback host", "GET", "/ping", "127.0.0.1:47890", 200, ALLOWED_CORE_SHA256},
      Row{"no authority at all", "GET", "/ping", std::nullopt, 200, ALLOWED_CORE_SHA256},
      Row{"foreign host", "GET", "/ping", "evil.example", 403, "Host not allowed"},
      Row{"empty host", "GET", "/ping", "", 403, "Host not allowed"},
      Row{"foreign host, no route would take it", "DELETE", "/other", "evil.example", 403, "Host not allowed"},
      Row{"foreign host on stop", "POST", "/stop", "evil.example:47890", 403, "Host not allowed"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    RecordingBody body;
    const Response response = run(row.method, row.path, {}, body, row.authority);
    EXPECT_EQ(response.status(), row.status);
    EXPECT_EQ(response.body(), row.body);
    EXPECT_EQ(response.content_type(), TEXT_PLAIN_UTF8);
  }
  // The start route would read the body; a refused host never gets that far.
  const std::array headers{HeaderField{"Content-Type", "application/json"}};
  // The content type is one the start route accepts, so only the host check can be what kept the
  // body unread.
  RecordingBody body;
  EXPECT_EQ(run("POST", "/start", headers, body, "evil.example").status(), 403);
  EXPECT_FALSE(body.read);
}

// A page of another site is refused before any route, after the host check: the reply names the
// check that refused, and the body of a start request is never read.
TEST(HandleRequest, ACrossSiteRequestIsRefusedAfterTheHostCheckAndBeforeAnyRoute) {
  // Both checks answer 403, so the text is the only thing that shows which one refused.
  constexpr std::string_view ORIGIN_REFUSED = "Origin not allowed";
  constexpr std::string_view HOST_REFUSED = "Host not allowed";
  // The JSON type is there so that a start request would get as far as reading its body if the
  // site check let it pass.
  const std::array cross_site{HeaderField{"Origin", "http://evil.test:8080"}, HeaderField{"Sec-Fetch-Site", "cross-site"},
                              HeaderField{"Content-Type", "application/json"}};
  // Same-site to http://127.0.0.1:47890 only under the same host name (from localhost: cross-site).
  const std::array local_page{HeaderField{"Origin", "http://127.0.0.1:8080"},
                              HeaderField{"Sec-Fetch-Site", "same-site"}};
  struct Row {
    const char* label;
    const char* method;
    const char* path;
    // Only a view: the header arrays above must outlive the rows that point to them.
    std::span<const HeaderField> headers;
    std::optional<std::string_view> authority;
    std::uint16_t status;
    std::string_view body;
  };
  // The row that breaks both rules fixes the order of the checks, since it must get the host text.
  // The last row is the counterpart: its 405 can only come from the routes, so the local page
  // passed both checks.
  const std::array rows{
      Row{"cross-site stop", "POST", "/stop", cross_site, "127.0.0.1:47890", 403, ORIGIN_REFUSED},
      Row{"cross-site start, body never read", "POST", "/start", cross_site, "127.0.0.1:47890", 403, ORIGIN_REFUSED},
      Row{"cross-site request no route would take", "OPTIONS", "/stop", cross_site, "127.0.0.1", 403, ORIGIN_REFUSED},
      Row{"cross-site without an authority", "GET", "/ping", cross_site, std::nullopt, 403, ORIGIN_REFUSED},
      Row{"foreign host and cross-site: the host check answers", "POST", "/stop", cross_site, "evil.test:8080", 403,
          HOST_REFUSED},
      Row{"local page is routed", "GET", "/ping", local_page, "127.0.0.1:47890", 200, ALLOWED_CORE_SHA256},
      Row{"local page, no route takes it", "OPTIONS", "/stop", local_page, "127.0.0.1", 405, WRONG_METHOD_TEXT},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    RecordingBody body;
    const Response response = run(row.method, row.path, row.headers, body, row.authority);
    EXPECT_EQ(response.status(), row.status);
    EXPECT_EQ(response.body(), row.body);
    EXPECT_EQ(response.content_type(), TEXT_PLAIN_UTF8);
    EXPECT_FALSE(body.read);
  }
}

}  // namespace
}  // namespace norvale::hub
