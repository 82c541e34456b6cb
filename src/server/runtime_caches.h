#pragma once

namespace norvale::hub {

// Frees the blocks that Asio's recycling allocator keeps for the calling thread's next operations,
// coroutine frames and posted functions (a couple of each kind). Kept from whenever they were last
// used, they lie scattered among memory that is otherwise free once a burst is over, and keep its
// pages resident. Call on a thread running an io_context, from one of its handlers, once the burst
// is over; elsewhere it does nothing. The next operations allocate anew, and the cache fills again.
void drop_thread_blocks() noexcept;

}  // namespace norvale::hub
