#pragma once

#include <cstdint>
#include <span>

#include <asio/awaitable.hpp>
#include <asio/io_context.hpp>

#include "platform/result.h"

namespace norvale::host {

// The service entry of the dispatch table; runs on the service thread, once per start of the service.
// Creates the runtime (returning at once, silently, if that fails), drives run_service to completion
// on this thread, discards its result, shuts the runtime down and returns. The arguments are not used.
// Returning does not end the process: the main thread stays in the dispatcher, and a later stop
// control still ends the process with exit code 0.
void service_main(std::uint32_t argument_count, wchar_t** arguments);

// The top-level task, in this order: registers control_handler (and keeps the status handle for its
// stopped report), reports RUNNING_STATUS, then serves the control API on `workers` (the runtime's)
// until it stops serving. So the service is reported running a moment before its address is bound.
// Fails, without starting the control API, with the error of the registration or of the status report.
asio::awaitable<platform::Status> run_service(std::span<asio::io_context* const> workers);

}  // namespace norvale::host
