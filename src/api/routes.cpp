#include "api/routes.h"

#include <array>
#include <string>
#include <utility>
#include <variant>

#include "build_config.h"
#include "api/blocking_work.h"
#include "api/host_check.h"
#include "api/origin_check.h"
#include "api/start_body.h"
#include "core/core_slot.h"
#include "core/log_store.h"
#include "core/verify.h"

namespace norvale::hub {
namespace {

constexpr std::string_view HOST_NOT_ALLOWED_TEXT = "Host not allowed";
constexpr std::string_view ORIGIN_NOT_ALLOWED_TEXT = "Origin not allowed";

// A route that takes the request yields its reply; otherwise its rejection (nullopt is not-found).
struct RouteOutcome {
  std::optional<Response> reply;
  std::optional<Rejection> rejection;
};

using RouteWork = asio::awaitable<Response> (*)(const Request&);
using RouteReply = Response (*)(const Request&);

// A route either answers from what it has (`reply`: no body read, nothing that blocks), or does work
// that waits (`work`, or the start body's decoding and start_work).
struct Route {
  std::string_view method;
  std::string_view segment;
  bool decodes_start_body;
  RouteWork work;
  RouteReply reply;
};

// Checks the method, then the first unmatched path segment, moving the cursor past it on a match.
// Returns the rejection, or nullopt when the route matched.
std::optional<std::optional<Rejection>> match(const Route& route, RouteCursor& cursor) {
  if (cursor.request.method != route.method) {
    return std::optional<Rejection>(Rejection{RejectionKind::WrongMethod, std::string(WRONG_METHOD_TEXT)});
  }
  std::string_view rest = cursor.request.path.substr(std::min(cursor.unmatched_index, cursor.request.path.size()));
  const std::size_t slash = rest.find('/');
  const std::string_view segment = rest.substr(0, slash);
  if (segment != route.segment) return std::optional<Rejection>();  // not-found
  cursor.unmatched_index += segment.size() + (slash == std::string_view::npos ? 0 : 1);
  return std::nullopt;
}

Response ping_reply(const Request&) {
  return Response(200, TEXT_PLAIN_UTF8, ALLOWED_CORE_SHA256);
}

// GCC 12 can destroy temporaries that share a full expression with a co_await twice, so each awaited
// call below stands alone and hands its result to a named variable.

asio::awaitable<Response> stop_work(const Request&) {
  std::string reply = co_await run_blocking(BlockingLane::Core, [] { return stop_core(); });
  co_return Response(200, TEXT_PLAIN_UTF8, std::move(reply));
}

asio::awaitable<Response> logs_work(const Request&) {
  LogText text = co_await run_blocking(BlockingLane::Logs, [] { return read_logs(); });
  Response reply(200, TEXT_PLAIN_UTF8, std::move(text));
  reply.set_content_type(TEXT_PLAIN);
  co_return reply;
}

// The start route's work; its body has already been decoded into `params` by the caller. The hash
// and the launch run on lanes of their own: the CoreSlot lock is taken only for the launch, never
// while a hash runs, and never held across a suspension.
asio::awaitable<Response> start_work(StartParams params) {
  SlicedVerification verification(std::move(params.path));
  co_await run_sliced(verification);
  VerifyOutcome verified = verification.take_outcome();
  if (auto* refusal = std::get_if<std::string>(&verified)) {
    co_return Response(200, TEXT_PLAIN_UTF8, std::move(*refusal));
  }
  auto launch = [exe = std::get<VerifiedExecutable>(std::move(verified)), arg = std::move(params.arg)]() mutable {
    return start_core(std::move(exe), arg);
  };
  std::string reply = co_await run_blocking(BlockingLane::Core, std::move(launch));
  co_return Response(200, TEXT_PLAIN_UTF8, std::move(reply));
}

constexpr std::array ROUTES{
    Route{"GET", "ping", false, nullptr, ping_reply},
    Route{"POST", "start", true, nullptr, nullptr},
    Route{"POST", "stop", false, stop_work, nullptr},
    Route{"GET", "logs", false, logs_work, nullptr},
};

// Tries the routes from ROUTES[first] on, in order, folding the rejections of those that do not take
// the request into `collected`. Returns the index of the first that takes it, or ROUTES.size().
std::size_t next_taker(RouteCursor& cursor, RouteRejection& collected, std::size_t first) {
  for (std::size_t i = first; i < ROUTES.size(); ++i) {
    if (i > 0) cursor.reset();
    auto rejected = match(ROUTES[i], cursor);
    if (!rejected) return i;
    if (*rejected) collected.add(std::move(**rejected));
  }
  return ROUTES.size();
}

// Before any route: neither a page that rebound its own name to the loopback nor a page of another
// site that the browser sends here may reach one. The host is judged first, so a request that both
// checks refuse is answered as the host check alone answered it before the origin was judged.
std::optional<Response> refusal_before_routing(const Request& request) {
  if (!request_host_allowed(request)) return Response(403, TEXT_PLAIN_UTF8, HOST_NOT_ALLOWED_TEXT);
  if (!request_site_allowed(request)) return Response(403, TEXT_PLAIN_UTF8, ORIGIN_NOT_ALLOWED_TEXT);
  return std::nullopt;
}

Response rejection_reply(const RouteRejection& collected) {
  if (collected.not_found()) return Response(404, std::string_view(), std::string_view());
  const Rejection& chosen = collected.chosen();
  return Response(rejection_status(chosen.kind), TEXT_PLAIN_UTF8, std::string(chosen.text));
}

}  // namespace

std::uint16_t rejection_status(RejectionKind kind) {
  switch (kind) {
    case RejectionKind::WrongMethod: return 405;
    case RejectionKind::UnsupportedContentType: return 415;
    case RejectionKind::BodyUnreadable: return 400;
    case RejectionKind::BodyMalformed: return 400;
    case RejectionKind::BodyTooLarge: return 413;
  }
  return 500;
}

const Rejection& rank_rejections(const Rejection& later, const Rejection& earlier) {
  const std::uint16_t a = rejection_status(later.kind);
  const std::uint16_t b = rejection_status(earlier.kind);
  if (b == 405) return later;
  if (a == 405) return earlier;
  if (a < b) return earlier;
  return later;
}

void RouteRejection::add(Rejection later) {
  if (!collected_) {
    collected_ = std::move(later);
    return;
  }
  if (&rank_rejections(later, *collected_) == &later) collected_ = std::move(later);
}

asio::awaitable<Response> handle_request(const Request& request) {
  if (std::optional<Response> refusal = refusal_before_routing(request)) co_return std::move(*refusal);
  RouteCursor cursor(request);
  RouteRejection collected;
  for (std::size_t i = next_taker(cursor, collected, 0); i < ROUTES.size(); i = next_taker(cursor, collected, i + 1)) {
    const Route& route = ROUTES[i];
    if (route.reply) co_return route.reply(request);
    if (!route.decodes_start_body) co_return co_await route.work(request);
    auto decoded = co_await decode_start_body(request);
    if (auto* rejection = std::get_if<Rejection>(&decoded)) {
      collected.add(std::move(*rejection));
      continue;
    }
    Response reply = co_await start_work(std::get<StartParams>(std::move(decoded)));
    co_return reply;
  }
  co_return rejection_reply(collected);
}

}  // namespace norvale::hub
