#pragma once

// What a program whose main() comes from the C runtime's ANSI start-up makes of the command line the
// launch hands it (Windows build only). Such a program never sees the UTF-16 command line: the C
// runtime splits GetCommandLineA(), which is the UTF-16 line converted to the system's ANSI code page
// with best fit. Best fit maps characters the code page lacks to look-alikes, some of them the very
// characters the splitting rules act on: U+FF02 (fullwidth quotation mark) becomes '"', U+FF3C
// (fullwidth reverse solidus) '\', U+00A5 (yen sign) '\' in code page 932, U+20A9 (won sign) '\' in
// 949. An argument encoded for the UTF-16 rules can then reach such a program as several arguments.

#include <string>
#include <string_view>
#include <vector>

#include "platform/result.h"

namespace norvale::platform {

// `text` converted to `code_page` as GetCommandLineA converts the command line: WideCharToMultiByte
// with best fit and the code page's default character for what has no look-alike. Fails with the
// call's error (an unknown code page, say).
Result<std::string> to_code_page(std::wstring_view text, unsigned code_page);

// `line` split into arguments by the rules of the C runtime's ANSI start-up (the UCRT and msvcrt
// alike): the program name first, where a double quote only opens or closes a quoted part and a
// backslash is an ordinary character; then each argument, separated by spaces and tabs outside quoted
// parts, where 2n backslashes and a double quote give n backslashes and open or close a quoted part,
// 2n+1 backslashes and a double quote give n backslashes and a literal double quote, and other
// backslashes stand for themselves. Inside a quoted part, two double quotes give one literal double
// quote; `doubled_quote_ends_quoting` chooses between the two behaviours C runtimes have had there:
// the quoted part goes on (the UCRT, and msvcrt since 2008) or ends (older msvcrt). A lead byte of
// `code_page` (IsDBCSLeadByteEx) and the byte after it are one character, as _ismbblead makes the C
// runtime read them: a trail byte 0x5C is no backslash.
std::vector<std::string> split_ansi_command_line(std::string_view line, unsigned code_page,
                                                 bool doubled_quote_ends_quoting);

// Succeeds when a program that splits `command_line` (UTF-16, as handed to CreateProcessW) after its
// conversion to `code_page` receives exactly two arguments, the ANSI forms (to_code_page) of `path` and
// of `arg`, under either rule for doubled quotes. Fails with 87 (ERROR_INVALID_PARAMETER) when it
// would not, or when a conversion fails. Characters the code page lacks reach such a program as their
// look-alike or as the default character, as any text does that it reads; what is refused is only a
// change in where the arguments begin and end, or in what their quotes and backslashes leave of them.
// The launch calls it with GetACP().
Status check_ansi_reading(std::wstring_view path, std::wstring_view arg, std::wstring_view command_line,
                          unsigned code_page);

}  // namespace norvale::platform
