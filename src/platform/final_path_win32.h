#pragma once
// The name an open file has now, as the launch and the protected-core check both need it (Windows
// build only).

#include <windows.h>

#include <string>

#include "platform/result.h"

namespace norvale::platform {

// GetFinalPathNameByHandleW(file, ..., flags) with a buffer that grows to fit.
Result<std::wstring> final_path_name(HANDLE file, DWORD flags);

}  // namespace norvale::platform
