#pragma once

// The steps of the Windows launch behind spawn_process (process.h), apart so that a test can hand the
// launch a name and a verified file that do not belong together (Windows build only).

#include <string>

#include "platform/handle.h"
#include "platform/process.h"
#include "platform/result.h"

namespace norvale::platform {

// Returned when the image of a created process is not the verified file; the process has been ended
// before its first instruction. The system's text: "The volume for a file has been externally altered
// so that the opened file is no longer valid."
inline constexpr std::uint32_t IMAGE_NOT_VERIFIED_ERROR = 1006;  // ERROR_FILE_INVALID

// Whether two open handles refer to one file: same volume serial number and 128-bit file id
// (GetFileInformationByHandleEx, FileIdInfo). Where a file system or Wine does not answer FileIdInfo
// for one of them (ERROR_INVALID_PARAMETER, ERROR_NOT_SUPPORTED, ERROR_INVALID_FUNCTION), both are
// compared by GetFileInformationByHandle's 32-bit volume serial number and 64-bit file index instead,
// which identify a file on every volume that lacks 128-bit ids. Other failures are returned. The
// handles need FILE_READ_ATTRIBUTES.
Result<bool> same_file(NativeHandle first, NativeHandle second);

// Succeeds when the image of `process` is the file `verified`; IMAGE_NOT_VERIFIED_ERROR when it is
// another file. See process_win32.cpp for how the image is found.
Status confirm_image(NativeHandle process, NativeHandle verified);

// The launch of spawn_process with `application` as lpApplicationName: created suspended, its image
// confirmed to be `request.file`, and resumed only then; on a mismatch (or a failure to tell) the
// process is terminated, waited for and the error returned. spawn_process calls it with the name that
// GetFinalPathNameByHandleW gives for `request.file`.
Result<ChildProcess> spawn_confirmed(const std::wstring& application, const SpawnRequest& request);

}  // namespace norvale::platform
