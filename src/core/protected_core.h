#pragma once

#include <optional>
#include <string>

#include "platform/core_protection.h"
#include "platform/handle.h"

namespace norvale::hub {

// The refusal of a core that someone other than an administrator could change, one line:
//   Refused to start a core that someone other than an administrator could change: "<place>" <reason> (os error 5)
// The place's control characters (a line feed in a POSIX name, say) are written as \xNN and invalid
// UTF-8 is mended, so the text stays one line of valid UTF-8. 5 is ERROR_ACCESS_DENIED. Pure; any thread.
std::string unprotected_core_text(const platform::UnprotectedPlace& place);

// In a build with NORVALE_PROTECTED_CORE (build_config.h's PROTECTED_CORE): judges the file open as
// `file` and the folders above it (platform/core_protection.h) and, where someone other than an
// administrator could change one of them, appends unprotected_core_text to the log store as a launch
// failure is, and returns it. nullopt when the start may go on; always nullopt, without looking at
// anything, in a build without the option. Blocks on file-system metadata, so it runs where the hash
// does (the hashing lane), before the hash. Takes the LogStore lock only.
std::optional<std::string> refuse_unprotected_core(platform::NativeHandle file);

}  // namespace norvale::hub
