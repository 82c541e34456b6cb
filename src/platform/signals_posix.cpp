/*
 * Replaces the process-wide SIGPIPE action with SIG_IGN, using an empty mask and no flags.
 */
#include "platform/signals.h"

#include <csignal>

namespace norvale::platform {

void ignore_broken_pipe_signal() noexcept {
  struct sigaction action {};
  action.sa_handler = SIG_IGN;
  sigemptyset(&action.sa_mask);
  ::sigaction(SIGPIPE, &action, nullptr);
}

}  // namespace norvale::platform
