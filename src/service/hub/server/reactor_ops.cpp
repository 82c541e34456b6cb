#include "service/hub/server/reactor_ops.h"

#if defined(NORVALE_REACTOR_OPS)
#if defined(ASIO_HAS_EPOLL)
#include <sys/epoll.h>

#include <cerrno>
#include <cstdint>

#include <asio/detail/epoll_reactor.hpp>
#include <asio/error.hpp>
#endif

namespace norvale::hub::reactor_ops {

#if defined(ASIO_HAS_EPOLL)
namespace {

// The reactor keeps its epoll descriptor to itself, and registers every descriptor the same way, for
// all waiters to be woken. An explicit instantiation may name a private member (access is not
// checked there), and the friend it defines hands out the member's pointer.
struct EpollDescriptor {
  using type = int asio::detail::epoll_reactor::*;
  friend type member(EpollDescriptor);
};

template <typename Tag, typename Tag::type Member>
struct Expose {
  friend typename Tag::type member(Tag) { return Member; }
};

template struct Expose<EpollDescriptor, &asio::detail::epoll_reactor::epoll_fd_>;

// As the reactor registers a descriptor, and the same without the urgent data, which an exclusive
// registration cannot ask for (and a listener never gets).
constexpr std::uint32_t REACTOR_EVENTS = EPOLLIN | EPOLLERR | EPOLLHUP | EPOLLPRI | EPOLLET;
constexpr std::uint32_t EXCLUSIVE_EVENTS = EPOLLIN | EPOLLERR | EPOLLHUP | EPOLLET | EPOLLEXCLUSIVE;

}  // namespace

asio::error_code wake_one_of_the_waiters(asio::io_context& context, asio::detail::socket_type socket,
                                         asio::detail::reactor::per_descriptor_data& reactor_data) {
  auto& reactor = asio::use_service<asio::detail::epoll_reactor>(context);
  const int epoll = reactor.*member(EpollDescriptor{});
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
#else
asio::error_code wake_one_of_the_waiters(asio::io_context&, asio::detail::socket_type,
                                         asio::detail::reactor::per_descriptor_data&) {
  return {};
}
#endif

}  // namespace norvale::hub::reactor_ops
#endif
