// Placeholder until the log store lands.
#include "service/hub/log_store.h"

namespace norvale::hub {

void append_log(std::string_view) {}
std::string read_logs() { return {}; }

}  // namespace norvale::hub
