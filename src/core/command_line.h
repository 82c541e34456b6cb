#pragma once

#include <string>
#include <string_view>

namespace norvale::hub {

// `arg` written so that CommandLineToArgvW (and the C runtime's argument parser) gives it back as
// one argument, unchanged:
//  - it is enclosed in double quotes when it is empty or contains a space or a horizontal tab;
//  - a run of n backslashes followed by a double quote becomes 2n+1 backslashes and the quote, also
//    in an argument that stands bare;
//  - in an enclosed argument, a run of n backslashes at its very end becomes 2n backslashes;
//  - everything else is copied as it is.
// Pure; any thread.
std::string encode_command_line_arg(std::string_view arg);

// The core's command line: a double quote, `path` unescaped, a double quote, one space and the
// encoded `arg`. Pure; any thread.
std::string build_command_line(std::string_view path, std::string_view arg);

}  // namespace norvale::hub
