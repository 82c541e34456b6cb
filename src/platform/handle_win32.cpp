#include "platform/handle.h"

#include <windows.h>

namespace norvale::platform {

void close_native_handle(NativeHandle handle) noexcept {
  // The last error is saved so that a close on a failure path cannot replace the error being reported.
  const DWORD saved = GetLastError();
  CloseHandle(reinterpret_cast<HANDLE>(handle));
  SetLastError(saved);
}

UniqueHandle open_null_device() noexcept {
  // Without security attributes the handle is not inheritable.
  const HANDLE device = CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                    FILE_ATTRIBUTE_NORMAL, nullptr);
  return UniqueHandle(device == INVALID_HANDLE_VALUE ? INVALID_NATIVE_HANDLE : reinterpret_cast<NativeHandle>(device));
}

}  // namespace norvale::platform
