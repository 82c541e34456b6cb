#include "server/runtime_caches.h"

#include <asio/detail/memory.hpp>
#include <asio/detail/thread_context.hpp>
#include <asio/detail/thread_info_base.hpp>

#include "server/private_member.h"

// The cache is private to the thread's record, which offers no way to empty it short of the thread's
// end.
namespace norvale::hub::private_member {

using asio::detail::thread_info_base;

struct ThreadBlocks {
  using type = void* (thread_info_base::*)[thread_info_base::max_mem_index];
  friend type member(ThreadBlocks);
};
template struct Expose<ThreadBlocks, &thread_info_base::reusable_memory_>;

}  // namespace norvale::hub::private_member

namespace norvale::hub {

void drop_thread_blocks() noexcept {
  asio::detail::thread_info_base* const this_thread = asio::detail::thread_context::top_of_thread_call_stack();
  if (this_thread == nullptr) return;
  for (void*& block : this_thread->*member(private_member::ThreadBlocks{})) {
    if (block == nullptr) continue;
    asio::aligned_delete(block);  // as the thread's record frees them when the thread ends
    block = nullptr;
  }
}

}  // namespace norvale::hub
