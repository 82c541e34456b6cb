#pragma once

#include <cstdint>
#include <string>

namespace norvale::platform {

// The system's message text for a Win32 error code, as FormatMessageW yields it with
// FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, language 0 and a 2,048-unit buffer,
// converted to UTF-8 with trailing white space (space, tab, CR, LF, form feed) cut off. Insert markers
// such as "%1" stay in the text.
//
// Language 0 lets the system choose: a neutral text, else the thread's, the user's and the system's
// language in turn, and U.S. English last. So a localized Windows answers in its own language (for a
// service under LocalSystem, the system's), and the texts are English only on an English system. What
// a client can match on is the code that comes with every such text (os_error_text below).
//
// When there is no message: "OS Error <code> (FormatMessageW() returned error <error>)"; when the
// message is not valid UTF-16: "OS Error <code> (FormatMessageW() returned invalid UTF-16)".
//
// Windows asks the system. POSIX builds carry a table of Windows' own U.S. English texts for the codes
// this service can meet; any other code gets the first fallback with error 317
// (ERROR_MR_MID_NOT_FOUND), which is what FormatMessageW reports for a code it has no text for.
// Any thread may call.
std::string system_message(std::uint32_t code);

// "<system_message(code)> (os error <code>)", the form of launch and listener failures.
std::string os_error_text(std::uint32_t code);

}  // namespace norvale::platform
