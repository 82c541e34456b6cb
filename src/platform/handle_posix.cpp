#include "platform/handle.h"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace norvale::platform {

void close_native_handle(NativeHandle handle) noexcept {
  // errno is saved so that a close on a failure path cannot replace the error being reported.
  const int saved = errno;
  ::close(static_cast<int>(handle));
  errno = saved;
}

UniqueHandle open_null_device() noexcept {
  int fd;
  do {
    fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  return UniqueHandle(fd < 0 ? INVALID_NATIVE_HANDLE : fd);
}

}  // namespace norvale::platform
