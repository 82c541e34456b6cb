#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

#include <asio/awaitable.hpp>

#include "api/rejection.h"
#include "http/http_message.h"

namespace norvale::hub {

// Per-request matching state: where the part of the path not yet matched begins.
struct RouteCursor {
  explicit RouteCursor(const Request& req)
      : request(req), initial_index(req.path.starts_with('/') ? 1 : 0), unmatched_index(initial_index) {}

  // Put back before each route after the first is tried.
  void reset() { unmatched_index = initial_index; }

  const Request& request;
  std::size_t initial_index;
  std::size_t unmatched_index;
};

// The collected outcome of the routes that did not take a request, folded as they are tried: nothing
// (every route so far was not-found) or the RejectionKind that ranks highest. The combination keeps
// what the answer needs: within a combination the winner is chosen part by part, so folding keeps
// the same winner.
class RouteRejection {
 public:
  // Combines the rejection of the route tried now (`later`) with what was collected so far.
  void add(Rejection later);
  bool not_found() const { return !collected_; }
  const Rejection& chosen() const { return *collected_; }

 private:
  std::optional<Rejection> collected_;
};

// Which of two rejections answers the request: a 405 loses to any other kind, otherwise the higher
// status wins, and on equal status the later route's.
const Rejection& rank_rejections(const Rejection& later, const Rejection& earlier);

// Turns one request into one response through the route table (ping, start, stop, logs). Never fails.
// Before any route sees it, a request that names an authority other than the loopback
// (request_host_allowed) is answered 403 "Host not allowed", and then one that a browser marks as
// coming from a page of another site (request_site_allowed) 403 "Origin not allowed"; a request that
// names no authority and carries neither Origin nor Sec-Fetch-Site is routed.
// Runs on the worker serving the request; the work that blocks (hashing, launching and retiring the
// core, copying the log store) runs on the lanes of blocking_work.h while the request waits.
asio::awaitable<Response> handle_request(const Request& request);

}  // namespace norvale::hub
