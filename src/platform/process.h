#pragma once

#include <cstdint>
#include <string_view>

#include "platform/handle.h"
#include "platform/result.h"

namespace norvale::platform {

// Child processes for the core: the pipe that carries its standard error, the launch, termination and
// the wait. Handles: a process handle on Windows, a pidfd on POSIX (Linux 5.3 or later); both refer to
// exactly the process that was created, so terminating or waiting can never reach a stranger that
// happens to have been given the same process id later.

// The pipe that becomes a child's standard error. The read end is for this process only: no child
// ever inherits it. The write end is handed to the launch, which gives it to the child as its standard
// error; the caller closes its own copy right after the launch so that reading the read end reports
// the end of the data once the child (and anything that inherited its standard error) has closed it.
//
// Windows: an anonymous pipe with an inheritable write end and a non-inheritable read end (CreatePipe
// with bInheritHandle TRUE, then SetHandleInformation clearing HANDLE_FLAG_INHERIT on the read end),
// default buffer size. POSIX: pipe2(O_CLOEXEC); the launch puts the write end on descriptor 2.
struct CapturePipe {
  UniqueHandle read_end;
  UniqueHandle write_end;
};
Result<CapturePipe> create_capture_pipe();

// What the launch needs. The texts are UTF-8; `arg` must not contain NUL (the caller checks).
struct SpawnRequest {
  // The program as the start request named it; the file that `file` refers to.
  std::string_view path;
  // The one argument of the program.
  std::string_view arg;
  // The full Windows command line ("\"" + path + "\" " + encoded arg); POSIX does not use it.
  std::string_view command_line;
  // The verified executable, open for reading. The launch runs exactly this file, never a file found
  // by looking `path` up again. The caller keeps ownership and closes it after the call.
  NativeHandle file = INVALID_NATIVE_HANDLE;
  // The write end of the capture pipe; the child's standard error. The caller keeps ownership.
  NativeHandle stderr_write = INVALID_NATIVE_HANDLE;
};

// A launched child. `thread` is the main-thread handle on Windows (held only to be closed together
// with `process`) and invalid on POSIX, which has no such handle. Discarding the record closes the
// handles and never terminates the process.
struct ChildProcess {
  UniqueHandle process;
  UniqueHandle thread;
};

// Launches the program. The child gets the service's own standard input and standard output (or none
// where the service has none), `stderr_write` as its standard error, the service's environment and
// current directory, and no other handle of the service. Returns the Win32 error code of the failed
// launch: 2 file not found, 5 access denied (not executable), 193 not an executable image, 1006 on
// Windows for a process whose image proved not to be `file`, ...
//
// Windows: first the command line is judged as a core whose main() comes from the C runtime's ANSI
// start-up would read it: converted to the system's code page (GetACP) with best fit and split by the
// C runtime's rules, it must give exactly `path` and `arg` in that code page (check_ansi_reading,
// ansi_command_line_win32.h). Otherwise the launch fails with 87 (ERROR_INVALID_PARAMETER) before
// anything is created: best fit turns look-alikes such as U+FF02 into '"' and would let one `arg`
// reach such a core as several arguments.
//
// Then CreateProcessW with these parameters, creating the process suspended; the launch duplicates
// the service's standard input and standard output as inheritable handles first (GetStdHandle,
// DuplicateHandle with DUPLICATE_SAME_ACCESS, NULL when the service has none) and closes the
// duplicates once CreateProcessW has returned, whatever its outcome.
//
//   lpApplicationName     the name of `file` itself, from GetFinalPathNameByHandleW(file,
//                         FILE_NAME_NORMALIZED | VOLUME_NAME_DOS): every junction and link in `path`
//                         resolved while `file` is open, so that a junction re-pointed after the hash
//                         cannot make CreateProcessW find another file (VOLUME_NAME_GUID where the
//                         volume has no drive letter). The "\\?\" prefix is dropped
//                         where the shorter name reaches the same file (launch_name_from_final_path,
//                         windows_path.h); `path` itself is not looked up again. A name that names an
//                         alternate data stream (names_a_stream) fails with 161 (ERROR_BAD_PATHNAME)
//   lpCommandLine         a writable NUL-terminated UTF-16 copy of `command_line` (so the program's own
//                         first argument is still `path` as the request gave it)
//   lpProcessAttributes,
//   lpThreadAttributes    NULL
//   bInheritHandles       TRUE
//   dwCreationFlags       CREATE_UNICODE_ENVIRONMENT (0x00000400) | EXTENDED_STARTUPINFO_PRESENT |
//                         CREATE_SUSPENDED
//   lpEnvironment         NULL (the service's environment)
//   lpCurrentDirectory    NULL (the service's current directory)
//   lpStartupInfo         STARTUPINFOEXW: cb = its size, dwFlags = STARTF_USESTDHANDLES, hStdInput and
//                         hStdOutput the duplicates (or NULL), hStdError = `stderr_write`, every other
//                         member zero, and an attribute list whose PROC_THREAD_ATTRIBUTE_HANDLE_LIST
//                         names just those (non-NULL) handles: the child inherits exactly its standard
//                         handles, not every inheritable handle the service holds at that moment
//                         (another thread's accepted socket, say)
//   lpProcessInformation  process and thread handles go into the ChildProcess; the ids are not used
//
// Before its first instruction runs, the new process's image is compared with `file` by identity
// (volume serial number and file id; confirm_image in process_win32.h). Only on a match is its thread
// resumed; otherwise the process is terminated and waited for, and the launch fails with 1006
// (ERROR_FILE_INVALID), or with the code of the call that could not tell.
//
// `file` stays open across the call, so the share mode it was opened with keeps the file from being
// written, renamed or deleted until the process exists.
//
// POSIX: clone3(CLONE_PIDFD | CLONE_VFORK) (clone() where clone3 is filtered out) and, in the child,
// execveat(file, "", {path, arg}, environ, AT_EMPTY_PATH): the very file that was opened and hashed
// runs. The child first restores the default action of every signal and an empty signal mask (an
// ignored SIGPIPE would otherwise survive the exec), puts `stderr_write` on descriptor 2, and marks
// every descriptor from 3 up close-on-exec, except `file` itself: a "#!" script is handed to its
// interpreter as /dev/fd/N, so that one descriptor must stay open across the exec. Descriptors 0 and 1
// are left as they are. A failure in the child (exec included) comes back as its errno through a
// close-on-exec pipe and is translated: ENOENT -> 2, EACCES -> 5, ENOEXEC -> 193, ETXTBSY -> 32.
// `command_line` is not used and nothing is judged: the argument vector carries `arg` unchanged.
//
// Any thread may call; blocks until the child has been created (POSIX: until it has exec'd).
Result<ChildProcess> spawn_process(const SpawnRequest& request);

// Ends the process. Windows: TerminateProcess(process, exit_code); it fails with ERROR_ACCESS_DENIED
// once the process has ended on its own, which callers tolerate. POSIX: SIGKILL through
// pidfd_send_signal; `exit_code` cannot be imposed there (the process ends by the signal). Any thread.
Status terminate_process(NativeHandle process, std::uint32_t exit_code);

// Waits without a time limit until the process has ended and returns its exit code. Windows:
// WaitForSingleObject(INFINITE), then GetExitCodeProcess. POSIX: waitid(P_PIDFD, WEXITED), which also
// reaps the child (so call it once); a process ended by a signal reports 128 + the signal number, as
// shells do. Any thread; blocks the caller.
Result<std::uint32_t> wait_process(NativeHandle process);

// Reaps the process as soon as it ends, so that a child nobody is waiting for does not linger as a
// zombie until its owner next waits for it. Returns at once. Whichever of this and a wait_process on
// the same process comes second finds nothing to wait for: the wait_process then fails (ECHILD)
// instead of returning the exit code, so only callers that ignore the code may use this. `process`
// stays the caller's; terminate_process on it fails harmlessly once the process has been reaped.
//
// POSIX: a thread of its own, detached, holds a duplicate of the pidfd (close-on-exec) and waits with
// waitid(P_PIDFD, WEXITED); the duplicate closes when the thread ends, at the process's end. Both waits
// name the process by a pidfd, so neither can reach another process that has been given the same
// process id since. Fails, with nothing set up, when the duplicate or the thread cannot be made.
// Windows: nothing to do; an ended process leaves no zombie behind, and its handle keeps the exit
// code for as long as it is open. Always succeeds.
Status reap_when_ended(NativeHandle process);

}  // namespace norvale::platform
