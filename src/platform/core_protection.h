#pragma once

#include <optional>
#include <string>

#include "platform/handle.h"

namespace norvale::platform {

// Where someone other than an administrator (root) could change what a start of the core runs: the
// first such place on the way from the core's file up to the root (Windows) or from "/" down to it
// (POSIX), and why. `place` is a path as the system spells it (UTF-8 on Windows, the bytes of the
// name on POSIX); `reason` completes the sentence "<place> <reason>".
struct UnprotectedPlace {
  std::string place;
  std::string reason;
};

// Judges the file open as `file` (the handle that was opened for verification and is about to be
// hashed) and every folder above it. nullopt when only administrators could change any of them;
// whatever cannot be examined counts as unprotected, with the failing call's Win32 code in `reason`.
//
// Windows: the path is the handle's final path (GetFinalPathNameByHandleW, links resolved); a file on a
// remote volume (FILE_REMOTE_DEVICE) is unprotected as such. The file's owner and DACL are read through
// the handle, each folder's through a handle opened for READ_CONTROL alone, and judged by
// first_unprotected_dacl (windows_dacl.h).
//
// POSIX: the path is what the kernel reports for the descriptor (/proc/self/fd), confirmed to still
// name the same file (device and inode); each folder from "/" down is judged by stat, which follows a
// symbolic link to where it leads, and the whole chain by first_unprotected_mode (owner_mode.h).
//
// Blocks on file-system metadata only; reads no content. Any thread may call.
std::optional<UnprotectedPlace> find_unprotected_place(NativeHandle file);

}  // namespace norvale::platform
