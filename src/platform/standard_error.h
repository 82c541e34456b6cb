#pragma once

#include <string_view>

namespace norvale::platform {

// Writes UTF-8 text to the process's standard error stream, whole, unbuffered. A missing stream or a
// failed write is ignored: the caller is already reporting a failure and has no other channel.
// Any thread; concurrent calls may interleave.
//
// Windows: a console gets the text as UTF-16 through WriteConsoleW, so that it shows the same
// characters whatever the console code page; a file or pipe gets the UTF-8 bytes through WriteFile.
// POSIX: write(2) on descriptor 2, resumed after partial writes and EINTR.
void write_standard_error(std::string_view text) noexcept;

}  // namespace norvale::platform
