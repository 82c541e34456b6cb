#pragma once

#include <cstdint>

#include "platform/service_control.h"

namespace norvale::host {

// The status run_service reports once it has registered: running, own process, accepting only stop. No
// start-pending or stop-pending report is ever made.
inline constexpr platform::ServiceStatus RUNNING_STATUS{
    .service_type = platform::OWN_PROCESS_SERVICE_TYPE,
    .current_state = platform::RUNNING_STATE,
    .controls_accepted = platform::ACCEPTS_STOP,
    .win32_exit_code = 0,
    .service_specific_exit_code = 0,
    .check_point = 0,
    .wait_hint = 0,
};

// The last report, made by control_handler on a stop right before the process ends: stopped, no error,
// no controls. Without it the Service Control Manager sees a running service's process vanish: it logs
// the service as terminated unexpectedly, `sc stop` and `net stop` report an error for a stop that
// worked, and recovery actions meant for failures fire on every plain stop.
inline constexpr platform::ServiceStatus STOPPED_STATUS{
    .service_type = platform::OWN_PROCESS_SERVICE_TYPE,
    .current_state = platform::STOPPED_STATE,
    .controls_accepted = 0,
    .win32_exit_code = 0,
    .service_specific_exit_code = 0,
    .check_point = 0,
    .wait_hint = 0,
};

// Hands control_handler the status handle of run_service's registration, for the stopped report. Until
// then a stop ends the process without a report (only the POSIX stand-in can deliver one that early:
// the Service Control Manager sends no stop before the running report accepts it).
void keep_status_handle(platform::ServiceStatusHandle handle) noexcept;

// Answers the service manager's control requests. Called on the main thread, inside the dispatcher.
// Only `control` decides the result; the event type, event data and context are never read.
// - 1 (stop): reports STOPPED_STATUS, then ends the process at once with exit code 0 and does not
//   return; a failed report changes nothing. Nothing is shut down or waited for, and a running core is
//   left running: all state is in memory and ends with the process, so there is nothing to bring to a
//   consistent state.
// - 4 (interrogate): 0; the last reported status stands.
// - anything else: 120 (ERROR_CALL_NOT_IMPLEMENTED), nothing changes.
// Takes no lock and reads only the kept status handle, so a stop is safe at any moment.
std::uint32_t control_handler(std::uint32_t control, std::uint32_t event_type, void* event_data, void* context);

}  // namespace norvale::host
