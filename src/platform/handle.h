#pragma once

#include <cstdint>
#include <utility>

namespace norvale::platform {

// The one name for an operating-system handle: a HANDLE (or SOCKET) on Windows, a file descriptor on
// POSIX. Both fit in an intptr_t; the invalid value is -1 on both (INVALID_HANDLE_VALUE on Windows;
// NULL handles are normalised to it at the boundary of the Win32 layer).
using NativeHandle = std::intptr_t;
inline constexpr NativeHandle INVALID_NATIVE_HANDLE = -1;

// Closes a native handle. Errors are ignored: there is nothing useful to do about a failed close.
// Implemented per platform (CloseHandle / close).
void close_native_handle(NativeHandle handle) noexcept;

// Move-only owner of one native handle. close() is idempotent and does not touch the thread's last
// error code, so it may run on a failure path before the caller has read that code.
class UniqueHandle {
 public:
  UniqueHandle() = default;
  explicit UniqueHandle(NativeHandle handle) : handle_(handle) {}
  UniqueHandle(UniqueHandle&& other) noexcept : handle_(std::exchange(other.handle_, INVALID_NATIVE_HANDLE)) {}
  UniqueHandle& operator=(UniqueHandle&& other) noexcept {
    if (this != &other) {
      close();
      handle_ = std::exchange(other.handle_, INVALID_NATIVE_HANDLE);
    }
    return *this;
  }
  UniqueHandle(const UniqueHandle&) = delete;
  UniqueHandle& operator=(const UniqueHandle&) = delete;
  ~UniqueHandle() { close(); }

  NativeHandle get() const { return handle_; }
  bool valid() const { return handle_ != INVALID_NATIVE_HANDLE; }
  NativeHandle release() { return std::exchange(handle_, INVALID_NATIVE_HANDLE); }
  void close() noexcept {
    if (valid()) close_native_handle(std::exchange(handle_, INVALID_NATIVE_HANDLE));
  }

 private:
  NativeHandle handle_ = INVALID_NATIVE_HANDLE;
};

// The system's null device, open for reading and not inherited by child processes (POSIX /dev/null,
// Windows NUL); an invalid handle if it cannot be opened. It is a handle that an event loop cannot
// watch, for what needs one.
UniqueHandle open_null_device() noexcept;

}  // namespace norvale::platform
