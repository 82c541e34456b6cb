#pragma once

namespace norvale::platform {

// Lowers the scheduling priority of the calling thread, for threads that only do long work nobody
// is waiting on interactively (hashing a large file): when the processors are busy, the threads that
// answer requests run first. The thread cannot get its priority back. Failures are ignored: the
// thread then simply runs at the priority it had.
//
// Windows: SetThreadPriority(THREAD_PRIORITY_BELOW_NORMAL); the system's starvation boost still gives
// it time now and then. POSIX: setpriority(PRIO_PROCESS, <thread id>, 10); on Linux a nice value
// belongs to the thread, not the process.
void lower_current_thread_priority() noexcept;

}  // namespace norvale::platform
