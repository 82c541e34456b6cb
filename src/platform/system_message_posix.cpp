/*
 * Looks up Windows error texts in a constant table compiled into the binary. A binary search by
 * code finds the row, and its text is copied into the returned string; a code without a row gets a
 * fallback text that carries the number. The search depends on the table staying in code order,
 * which is checked at compile time. Calls share no mutable state.
 */
#include "platform/system_message.h"

#include <algorithm>
#include <array>
#include <string_view>

namespace norvale::platform {
namespace {

// The text views a string literal, which lives as long as the program, so a row owns nothing.
struct MessageRow {
  std::uint32_t code;
  std::string_view text;
};

// Windows' own English texts, as FormatMessageW returns them (insert markers kept), for the codes this
// service can meet on POSIX. Sorted by code.
constexpr std::array MESSAGES{
    MessageRow{2, "The system cannot find the file specified."},
    MessageRow{3, "The system cannot find the path specified."},
    MessageRow{4, "The system cannot open the file."},
    MessageRow{5, "Access is denied."},
    MessageRow{6, "The handle is invalid."},
    MessageRow{8, "Not enough memory resources are available to process this command."},
    MessageRow{13, "The data is invalid."},
    MessageRow{32, "The process cannot access the file because it is being used by another process."},
    MessageRow{87, "The parameter is incorrect."},
    MessageRow{109, "The pipe has been ended."},
    MessageRow{120, "This function is not supported on this system."},
    MessageRow{193, "%1 is not a valid Win32 application."},
    MessageRow{206, "The filename or extension is too long."},
    MessageRow{1056, "An instance of the service is already running."},
    MessageRow{1063, "The service process could not connect to the service controller."},
    MessageRow{1117, "The request could not be performed because of an I/O device error."},
    MessageRow{1359, "An internal error occurred."},
    MessageRow{1450, "Insufficient system resources exist to complete the requested service."},
    MessageRow{1921, "The name of the file cannot be resolved by the system."},
    MessageRow{10013, "An attempt was made to access a socket in a way forbidden by its access permissions."},
    MessageRow{10022, "An invalid argument was supplied."},
    MessageRow{10024, "Too many open sockets."},
    MessageRow{10035, "A non-blocking socket operation could not be completed immediately."},
    MessageRow{10047, "An address incompatible with the requested protocol was used."},
    MessageRow{10048, "Only one usage of each socket address (protocol/network address/port) is normally permitted."},
    MessageRow{10049, "The requested address is not valid in its context."},
    MessageRow{10053, "An established connection was aborted by the software in your host machine."},
    MessageRow{10054, "An existing connection was forcibly closed by the remote host."},
    MessageRow{10055, "An operation on a socket could not be performed because the system lacked sufficient buffer space or because a queue was full."},
    MessageRow{10061, "No connection could be made because the target machine actively refused it."},
};

// A row added out of order stops the build, since the binary search could otherwise miss codes
// that are present. Equal neighbours pass this check; of two rows with the same code, the lookup
// would return the first.
static_assert(std::is_sorted(MESSAGES.begin(), MESSAGES.end(),
                             [](const MessageRow& a, const MessageRow& b) { return a.code < b.code; }));

// What FormatMessageW reports when the system message table has no entry for a code.
constexpr std::uint32_t ERROR_MR_MID_NOT_FOUND = 317;

}  // namespace

std::string system_message(std::uint32_t code) {
  // Finds the first row whose code is not below the wanted one: 5 lands on its own row, 7 lands on
  // row 8, and 20000 lands on end().
  const auto* row = std::lower_bound(MESSAGES.begin(), MESSAGES.end(), code,
                                     [](const MessageRow& r, std::uint32_t c) { return r.code < c; });
  // The end check comes first because end() must not be dereferenced; the equality test then
  // rejects a neighbour, such as row 8 found for 7.
  if (row != MESSAGES.end() && row->code == code) return std::string(row->text);
  return "OS Error " + std::to_string(code) + " (FormatMessageW() returned error " +
         std::to_string(ERROR_MR_MID_NOT_FOUND) + ")";
}

}  // namespace norvale::platform
