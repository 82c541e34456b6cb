/*
 * Opens a regular file, reports its size and reads it piece by piece. The opener holds the
 * descriptor in a UniqueHandle while checking it, so each early return closes it; the other two
 * functions only borrow it. Reads move the descriptor's own offset, so repeated calls walk through
 * the file.
 */
#include "platform/file.h"

#include <cerrno>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/errno_posix.h"

namespace norvale::platform {
namespace {

constexpr std::uint32_t ERROR_ACCESS_DENIED = 5;
constexpr std::uint32_t ERROR_INVALID_PARAMETER = 87;
constexpr std::uint32_t ERROR_BROKEN_PIPE = 109;
constexpr std::uint32_t ERROR_NO_DATA = 232;

SysError errno_error(const char* call) { return SysError{win32_error_from_errno(errno), call}; }

}  // namespace

Result<UniqueHandle> open_for_verification(std::string_view path) {
  // c_str() would end at the NUL, so "a\0b" would open "a".
  if (path.find('\0') != std::string_view::npos) return SysError{ERROR_INVALID_PARAMETER, "open"};
  const std::string c_path(path);
  // O_NONBLOCK only for the open: opening a FIFO for reading would otherwise wait for a writer.
  UniqueHandle file(::open(c_path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (file.get() < 0) return errno_error("open");
  const int fd = static_cast<int>(file.get());

  struct stat info {};
  if (::fstat(fd, &info) != 0) return errno_error("fstat");
  // A read-only open of a directory succeeds, so it is refused here; errno holds no failure at
  // this point, hence the fixed code.
  if (!S_ISREG(info.st_mode)) return SysError{ERROR_ACCESS_DENIED, "open"};

  const int flags = ::fcntl(fd, F_GETFL);
  // F_SETFL replaces the status flags as a set, so the current ones are read first and only
  // O_NONBLOCK is cleared.
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) return errno_error("fcntl");
  return file;
}

Result<std::uint64_t> file_size(NativeHandle file) {
  struct stat info {};
  if (::fstat(static_cast<int>(file), &info) != 0) return errno_error("fstat");
  return static_cast<std::uint64_t>(info.st_size);
}

Result<std::size_t> read_some(NativeHandle file, std::span<std::byte> buffer) {
  for (;;) {
    const ssize_t count = ::read(static_cast<int>(file), buffer.data(), buffer.size());
    // A short count is passed on as it is; an empty buffer also gives 0, which looks like the end
    // of the data.
    if (count >= 0) return static_cast<std::size_t>(count);
    if (errno == EINTR) continue;
    const std::uint32_t code = win32_error_from_errno(errno);
    if (code == ERROR_BROKEN_PIPE || code == ERROR_NO_DATA) return std::size_t{0};
    return SysError{code, "read"};
  }
}

}  // namespace norvale::platform
