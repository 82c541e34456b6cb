/*
 * Appends the numeric code to the system text, so code 5 ends in "(os error 5)".
 */
#include "platform/system_message.h"

namespace norvale::platform {

std::string os_error_text(std::uint32_t code) {
  return system_message(code) + " (os error " + std::to_string(code) + ")";
}

}  // namespace norvale::platform
