#include "server/idle_release.h"

#include <utility>

#include <asio/post.hpp>

namespace norvale::hub {

std::shared_ptr<IdleRelease> IdleRelease::create(asio::any_io_executor executor, ReleaseFunction release,
                                                 std::chrono::steady_clock::duration quiet) {
  return std::shared_ptr<IdleRelease>(new IdleRelease(std::move(executor), release, quiet));
}

IdleRelease::IdleRelease(asio::any_io_executor executor, ReleaseFunction release,
                         std::chrono::steady_clock::duration quiet)
    : timer_(std::move(executor)), release_(std::move(release)), quiet_(quiet) {}

void IdleRelease::opened() {
  opened_total_.fetch_add(1);
  open_.fetch_add(1);
}

void IdleRelease::closed() {
  if (open_.fetch_sub(1) != 1) return;
  // The load first: while a release is pending, the last connection of each client that comes and
  // goes ends here without writing to the flag.
  if (armed_.load() || armed_.exchange(true)) return;
  asio::post(timer_.get_executor(), [self = shared_from_this()] { self->arm(); });
}

void IdleRelease::arm() {
  opened_at_arm_ = opened_total_.load();
  timer_.expires_after(quiet_);
  timer_.async_wait([self = shared_from_this()](const asio::error_code& error) {
    if (!error) self->expired();
  });
}

void IdleRelease::expired() {
  const std::uint64_t opened = opened_total_.load();
  const bool quiet = open_.load() == 0;
  if (quiet && opened != opened_at_arm_) {
    // Clients came and went meanwhile: wait for a quiet spell.
    arm();
    return;
  }
  if (quiet) release_();
  // Arming is the connections' business again. One that ended since the check above found the flag
  // still set and left it to this: its connection was opened after the check, or was open at it.
  armed_.store(false);
  if (open_.load() == 0 && (!quiet || opened_total_.load() != opened) && !armed_.exchange(true)) arm();
}

}  // namespace norvale::hub
