#include "platform/final_path_win32.h"

namespace norvale::platform {

Result<std::wstring> final_path_name(HANDLE file, DWORD flags) {
  std::wstring name(MAX_PATH, L'\0');
  for (;;) {
    const DWORD length = GetFinalPathNameByHandleW(file, name.data(), static_cast<DWORD>(name.size()), flags);
    if (length == 0) return SysError{GetLastError(), "GetFinalPathNameByHandleW"};
    const bool fits = length < name.size();  // the length without the NUL when it fit, with it when not
    name.resize(length);
    if (fits) return name;
  }
}

}  // namespace norvale::platform
