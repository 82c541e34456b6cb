#pragma once

namespace norvale::platform {

// Makes a write to a pipe or socket whose reader has gone fail with an error instead of ending the
// process. Call once at start-up, before any thread is started.
//
// POSIX: sets SIGPIPE to SIG_IGN for the whole process; a peer that closes its connection, or a reader
// that is gone, must not kill the service. Children get the default action back at launch
// (spawn_process), since an ignored signal survives exec. Windows has no such signal: nothing to do.
void ignore_broken_pipe_signal() noexcept;

}  // namespace norvale::platform
