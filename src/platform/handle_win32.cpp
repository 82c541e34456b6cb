#include "platform/handle.h"

#include <windows.h>

namespace norvale::platform {

void close_native_handle(NativeHandle handle) noexcept {
  // The last error is saved so that a close on a failure path cannot replace the error being reported.
  const DWORD saved = GetLastError();
  CloseHandle(reinterpret_cast<HANDLE>(handle));
  SetLastError(saved);
}

}  // namespace norvale::platform
