#include "server/reactor_ops.h"

#if defined(NORVALE_REACTOR_OPS)
#if defined(ASIO_HAS_EPOLL)
#include <sys/epoll.h>

#include <cerrno>
#include <cstdint>
#include <utility>

#include <asio/detail/epoll_reactor.hpp>
#include <asio/detail/object_pool.hpp>
#include <asio/error.hpp>

#include "server/private_member.h"

// The reactor keeps its epoll descriptor to itself, and registers every descriptor the same way, for
// all waiters to be woken. Its pool of per-descriptor records, and the pool's list of spare ones, are
// its own too.
namespace norvale::hub::private_member {

struct EpollDescriptor {
  using type = int asio::detail::epoll_reactor::*;
  friend type member(EpollDescriptor);
};
template struct Expose<EpollDescriptor, &asio::detail::epoll_reactor::epoll_fd_>;

using ReactorRecord = asio::detail::epoll_reactor::descriptor_state;
using ReactorRecordPool = asio::detail::object_pool<ReactorRecord>;

struct ReactorRecordLock {
  using type = asio::detail::conditionally_enabled_mutex asio::detail::epoll_reactor::*;
  friend type member(ReactorRecordLock);
};
template struct Expose<ReactorRecordLock, &asio::detail::epoll_reactor::registered_descriptors_mutex_>;

struct ReactorRecords {
  using type = ReactorRecordPool asio::detail::epoll_reactor::*;
  friend type member(ReactorRecords);
};
template struct Expose<ReactorRecords, &asio::detail::epoll_reactor::registered_descriptors_>;

struct SpareReactorRecords {
  using type = ReactorRecord* ReactorRecordPool::*;
  friend type member(SpareReactorRecords);
};
template struct Expose<SpareReactorRecords, &ReactorRecordPool::free_list_>;

}  // namespace norvale::hub::private_member
#endif

namespace norvale::hub::reactor_ops {

#if defined(ASIO_HAS_EPOLL)
namespace {

// As the reactor registers a descriptor, and the same without the urgent data, which an exclusive
// registration cannot ask for (and a listener never gets).
constexpr std::uint32_t REACTOR_EVENTS = EPOLLIN | EPOLLERR | EPOLLHUP | EPOLLPRI | EPOLLET;
constexpr std::uint32_t EXCLUSIVE_EVENTS = EPOLLIN | EPOLLERR | EPOLLHUP | EPOLLET | EPOLLEXCLUSIVE;

}  // namespace

asio::error_code wake_one_of_the_waiters(asio::io_context& context, asio::detail::socket_type socket,
                                         asio::detail::reactor::per_descriptor_data& reactor_data) {
  auto& reactor = asio::use_service<asio::detail::epoll_reactor>(context);
  const int epoll = reactor.*member(private_member::EpollDescriptor{});
  // Exclusive waking is chosen when a descriptor is added, and cannot be changed after.
  epoll_event event{};
  event.data.ptr = reactor_data;
  if (::epoll_ctl(epoll, EPOLL_CTL_DEL, socket, &event) != 0) return {};  // registered as it was
  event.events = EXCLUSIVE_EVENTS;
  if (::epoll_ctl(epoll, EPOLL_CTL_ADD, socket, &event) == 0) return {};
  event.events = REACTOR_EVENTS;
  if (::epoll_ctl(epoll, EPOLL_CTL_ADD, socket, &event) == 0) return {};
  return asio::error_code(errno, asio::error::get_system_category());
}

std::size_t drop_spare_records(asio::io_context& context) {
  auto& reactor = asio::use_service<asio::detail::epoll_reactor>(context);
  private_member::ReactorRecord* spare = nullptr;
  {
    const asio::detail::conditionally_enabled_mutex::scoped_lock lock(
        reactor.*member(private_member::ReactorRecordLock{}));
    spare = std::exchange(reactor.*member(private_member::ReactorRecords{}).*member(private_member::SpareReactorRecords{}),
                          nullptr);
  }
  std::size_t dropped = 0;
  while (spare != nullptr) {
    private_member::ReactorRecord* const next = asio::detail::object_pool_access::next(spare);
    asio::detail::object_pool_access::destroy(spare);
    spare = next;
    ++dropped;
  }
  return dropped;
}
#else
asio::error_code wake_one_of_the_waiters(asio::io_context&, asio::detail::socket_type,
                                         asio::detail::reactor::per_descriptor_data&) {
  return {};
}

std::size_t drop_spare_records(asio::io_context&) { return 0; }
#endif

}  // namespace norvale::hub::reactor_ops
#endif
