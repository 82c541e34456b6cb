#include "platform/handle.h"

#include <cerrno>
#include <unistd.h>

namespace norvale::platform {

void close_native_handle(NativeHandle handle) noexcept {
  // errno is saved so that a close on a failure path cannot replace the error being reported.
  const int saved = errno;
  ::close(static_cast<int>(handle));
  errno = saved;
}

}  // namespace norvale::platform
