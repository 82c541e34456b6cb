#pragma once

// Reaches a private member of a library class: an explicit instantiation may name one (access is not
// checked there), and the friend it defines hands out the member's pointer. Only for what Asio keeps
// to itself and the service must still reach; each use ties the service to that Asio version.
//
// The friend is found through its tag, so the tag must be declared in this namespace, once in the
// whole program under its name:
//
//   namespace norvale::hub::private_member {
//   struct EpollDescriptor {
//     using type = int asio::detail::epoll_reactor::*;
//     friend type member(EpollDescriptor);
//   };
//   template struct Expose<EpollDescriptor, &asio::detail::epoll_reactor::epoll_fd_>;
//   }
//   ... reactor.*member(private_member::EpollDescriptor{}) ...
namespace norvale::hub::private_member {

template <typename Tag, typename Tag::type Member>
struct Expose {
  friend typename Tag::type member(Tag) { return Member; }
};

}  // namespace norvale::hub::private_member
