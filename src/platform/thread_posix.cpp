/*
 * Sets the calling thread's nice value to an absolute 10, addressing it by its kernel thread id.
 */
#include "platform/thread.h"

#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace norvale::platform {
namespace {

constexpr int LOWER_NICE = 10;

}  // namespace

void lower_current_thread_priority() noexcept {
  const auto thread = static_cast<id_t>(::syscall(SYS_gettid));
  (void)::setpriority(PRIO_PROCESS, thread, LOWER_NICE);
}

}  // namespace norvale::platform
