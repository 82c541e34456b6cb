/*
 * Drops the calling thread one step below normal priority through its pseudo-handle.
 */
#include "platform/thread.h"

#include <windows.h>

namespace norvale::platform {

void lower_current_thread_priority() noexcept {
  (void)SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_BELOW_NORMAL);
}

}  // namespace norvale::platform
