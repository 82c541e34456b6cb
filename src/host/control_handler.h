#pragma once

#include <cstdint>

#include "platform/service_control.h"

namespace norvale::host {

// The one status the service ever reports: running, own process, accepting only stop. No start-pending,
// stop-pending or stopped report is ever made.
inline constexpr platform::ServiceStatus RUNNING_STATUS{
    .service_type = platform::OWN_PROCESS_SERVICE_TYPE,
    .current_state = platform::RUNNING_STATE,
    .controls_accepted = platform::ACCEPTS_STOP,
    .win32_exit_code = 0,
    .service_specific_exit_code = 0,
    .check_point = 0,
    .wait_hint = 0,
};

// Answers the service manager's control requests. Called on the main thread, inside the dispatcher.
// Only `control` decides the result; the event type, event data and context are never read.
// - 1 (stop): ends the process at once with exit code 0 and does not return. Nothing is shut down or
//   reported first, and a running core is left running: all state is in memory and ends with the
//   process, so there is nothing to bring to a consistent state.
// - 4 (interrogate): 0; the last reported status stands.
// - anything else: 120 (ERROR_CALL_NOT_IMPLEMENTED), nothing changes.
// Takes no lock and touches no shared data, so a stop is safe at any moment.
std::uint32_t control_handler(std::uint32_t control, std::uint32_t event_type, void* event_data, void* context);

}  // namespace norvale::host
