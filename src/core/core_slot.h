#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "platform/handle.h"
#include "core/verify.h"

namespace norvale::hub {

// The record of the running core. It owns both handles; discarding it closes them and does nothing
// else, in particular it never terminates the process. `thread` is invalid on POSIX. No pipe and no
// process id are kept: the read end of the standard-error pipe belongs to the capture thread.
struct CoreProcess {
  platform::UniqueHandle process;
  platform::UniqueHandle thread;
};

// The slot of the one core: empty, or the CoreProcess of the last successful launch (which may have
// ended on its own since). Changed only by start_core and stop_core, each holding `mutex` for its
// whole run. Lock order: CoreSlot, then LogStore.
struct CoreSlot {
  std::mutex mutex;
  std::optional<CoreProcess> core;
};

// The process-wide slot, created on first use (exactly once, also when requests arrive together).
CoreSlot& core_slot();

// Under the CoreSlot lock: retires the recorded core (terminate with exit code 1, wait without a time
// limit, close), then launches `exe` with `arg`, records it, starts its capture thread and has it
// reaped when it ends (platform::reap_when_ended), so that a core ending on its own leaves no zombie
// while its record waits for the next start or stop. `exe.file` is closed once the launch attempt
// is over. Returns the empty text on success; otherwise the launch failure text ("<system message>
// (os error N)", or "nul byte found in provided data" for an `arg` with a NUL), which is also
// appended to the log store, and the slot stays empty. Blocks the calling thread for as long as the
// old core takes to end and the launch takes, so the routes run it on the core lane
// (blocking_work.h), never on a runtime worker.
std::string start_core(VerifiedExecutable exe, std::string_view arg);

// Under the CoreSlot lock: retires the recorded core, if any; failures of the termination or the wait
// are ignored. Always returns the empty text. Blocks like start_core.
std::string stop_core();

}  // namespace norvale::hub
