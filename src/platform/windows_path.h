#pragma once

#include <string>
#include <string_view>

namespace norvale::platform {

// Windows path texts judged by their form alone, without touching the file system. Pure functions,
// built on every platform so that their tables are tested on Linux as well; only the Windows build
// acts on them (file_win32.cpp, process_win32.cpp).

// Whether a path (UTF-8) names a file on a local drive by its form, so that the service may open it
// with its own rights. False, and the path must not be opened, for what would make a LocalSystem
// service talk to something other than a local file system:
// - a remote location: "\\server\share\..." and "\\?\UNC\..." (the machine would authenticate to the
//   server with its own account);
// - the device namespace: "\\.\..." (pipes, mailslots, volumes, physical drives) and every "\\?\"
//   form that is not a drive path "\\?\X:\..." ("\\?\pipe\...", "\\?\Volume{...}\...", "\\?\X:" which
//   is the volume itself, "\\?\GLOBALROOT\...");
// - an NT name "\??\...", which Win32 passes on unchanged, unless it is a drive path "\??\X:\...";
// - a reserved device name as the last component (CON, PRN, AUX, NUL, COM0-9, LPT0-9 and their
//   superscript-digit forms, CONIN$, CONOUT$), with or without an extension, as Windows before 11
//   reads them too;
// - an alternate data stream: a colon anywhere but right after a drive letter ("core.exe:s",
//   "core.exe::$DATA", "C:core.exe:s"); every stream of a file shares its file id.
// Either slash counts as a separator in all of these, as Win32 reads them ("//server/share" is UNC).
// Relative, rooted ("\dir\file"), drive-relative ("C:file") and drive paths are local.
bool is_local_file_path(std::string_view path);

// Whether a name (UTF-16, as GetFinalPathNameByHandleW returns it: a drive path, "\\?\" or "\??\"
// before one, a share, a volume GUID path) names an alternate data stream: it holds a colon other than
// the one right after a drive letter.
bool names_a_stream(std::wstring_view path);

// A Win32 name (as QueryFullProcessImageNameW returns it) in the "\\?\" form, which reaches the file it
// names as it stands: Win32 strips a trailing dot or space from each component of other names and
// refuses them from MAX_PATH (260) units on, so the plain name of "C:\dir.\core.exe" would reach
// "C:\dir\core.exe". "C:\dir\x" becomes "\\?\C:\dir\x" and "\\server\share\x" becomes
// "\\?\UNC\server\share\x"; a name already in a "\\?\", "\\.\" or "\??\" form, a relative or
// rooted name and any name holding a forward slash (no separator in the "\\?\" form) are returned
// unchanged.
std::wstring verbatim_name(std::wstring_view name);

// The name to hand to CreateProcessW for a path that GetFinalPathNameByHandleW returned with
// VOLUME_NAME_DOS: "\\?\C:\dir\core.exe" becomes "C:\dir\core.exe" and "\\?\UNC\server\share\x"
// becomes "\\server\share\x", so that the program sees the usual form of its own name. The prefix
// stays where dropping it would change which file the name reaches: the result would be MAX_PATH (260)
// units or longer, or a component ends in a dot or a space (Win32 strips those from names outside the
// "\\?\" form), is "." or "..", or is a reserved device name. Any other text is returned unchanged.
std::wstring launch_name_from_final_path(std::wstring_view final_path);

}  // namespace norvale::platform
