#pragma once

#include <string>
#include <string_view>

#include "service/hub/verify.h"

namespace norvale::hub {

// Under the CoreSlot lock: retires the recorded core (terminate with exit code 1, wait, close), then
// launches `exe` with `arg`, records it and starts its capture thread. Returns the empty text on
// success, otherwise the launch failure text, which is also appended to the log store. Blocks the
// calling worker for as long as the old core takes to end and the launch takes.
std::string start_core(VerifiedExecutable exe, std::string_view arg);

// Under the CoreSlot lock: retires the recorded core, if any. Always returns the empty text.
std::string stop_core();

}  // namespace norvale::hub
