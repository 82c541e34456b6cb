// Placeholder until the core lifecycle lands.
#include "service/hub/core_slot.h"

namespace norvale::hub {

std::string start_core(VerifiedExecutable, std::string_view) { return {}; }
std::string stop_core() { return {}; }

}  // namespace norvale::hub
