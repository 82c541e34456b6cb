#include "platform/signals.h"

namespace norvale::platform {

// Windows reports a broken pipe or connection as an error code of the failing call; there is no signal
// to ignore.
void ignore_broken_pipe_signal() noexcept {}

}  // namespace norvale::platform
