#pragma once

// The service manager's side of a service process: dispatch, handler registration, status reports and
// the end of the process.
//
// Windows: these are thin wrappers over advapi32's StartServiceCtrlDispatcherW,
// RegisterServiceCtrlHandlerExW and SetServiceStatus, and kernel32's TerminateProcess on the current
// process for exit_process (not ExitProcess, whose DLL detach code can deadlock on a lock that a killed
// thread held: see service_control_win32.cpp). Names are converted to NUL-terminated UTF-16 for each
// call and released once it has returned; an error code is read with GetLastError before that release.
// The two-entry table handed to StartServiceCtrlDispatcherW is {name, entry} followed by {NULL, NULL};
// the entry and the handler go through WINAPI trampolines that forward to the functions given here
// (DWORD and std::uint32_t differ as types, not in value), and the context passed to
// RegisterServiceCtrlHandlerExW is the caller's, unchanged. The Service Control Manager runs the entry
// on a thread it creates (the service thread) and delivers controls to the handler on the thread that
// called the dispatcher (the main thread).
//
// POSIX: the service manager is systemd, or anything that speaks its notify protocol.
// - The dispatcher is reachable when NOTIFY_SOCKET names a Unix datagram socket (a path, or an abstract
//   name written with a leading "@") that accepts a connection from this process. Otherwise the
//   dispatcher fails with 1063 (ERROR_FAILED_SERVICE_CONTROLLER_CONNECT), exactly as
//   StartServiceCtrlDispatcherW does when the process was not started by the Service Control Manager.
//   NOTIFY_SOCKET is removed from the environment once read, so that processes the service starts do
//   not inherit the service manager's channel.
// - SIGTERM is the stop control (1, SERVICE_CONTROL_STOP); no other signal is mapped. It is blocked
//   before the service thread is created, so every thread inherits the block, and the main thread takes
//   it with sigwait and calls the registered handler on itself. A SIGTERM that arrives before a handler
//   is registered stays pending until one is. If the entry returns without ever registering, there is
//   no one to take a control (as with the Service Control Manager): a SIGTERM is then dropped, and the
//   process stays until the service manager kills it.
// - The status report of SERVICE_RUNNING is the datagram "READY=1\nSTATUS=..." to that socket; reports
//   of SERVICE_STOP_PENDING and SERVICE_STOPPED begin with "STOPPING=1"; other states send only a
//   STATUS line.
// - A blocked signal stays blocked across fork and exec: code that starts another program must restore
//   the default signal mask in the child before exec, or the child could not be ended with SIGTERM.
//   (The same holds for the SIGPIPE the program entry ignores, see platform/signals.h.)
// - exit_process is std::_Exit: no atexit handlers, no static destructors, no stream flushing, and
//   other threads are not waited for. Children, such as a running core, are left alone.

#include <cstdint>

#include "platform/result.h"

namespace norvale::platform {

// SERVICE_STATUS, field for field.
struct ServiceStatus {
  std::uint32_t service_type = 0;
  std::uint32_t current_state = 0;
  std::uint32_t controls_accepted = 0;
  std::uint32_t win32_exit_code = 0;
  std::uint32_t service_specific_exit_code = 0;
  std::uint32_t check_point = 0;
  std::uint32_t wait_hint = 0;
};

// The values of the Windows constants this system uses. The names differ from Windows' own, which are
// macros in <winsvc.h> and <winerror.h> and would replace these in the Win32 sibling.
inline constexpr std::uint32_t OWN_PROCESS_SERVICE_TYPE = 0x10;  // SERVICE_WIN32_OWN_PROCESS
inline constexpr std::uint32_t STOPPED_STATE = 1;                // SERVICE_STOPPED
inline constexpr std::uint32_t START_PENDING_STATE = 2;          // SERVICE_START_PENDING
inline constexpr std::uint32_t STOP_PENDING_STATE = 3;           // SERVICE_STOP_PENDING
inline constexpr std::uint32_t RUNNING_STATE = 4;                // SERVICE_RUNNING
inline constexpr std::uint32_t ACCEPTS_STOP = 1;                 // SERVICE_ACCEPT_STOP

inline constexpr std::uint32_t STOP_CONTROL = 1;         // SERVICE_CONTROL_STOP
inline constexpr std::uint32_t INTERROGATE_CONTROL = 4;  // SERVICE_CONTROL_INTERROGATE

inline constexpr std::uint32_t SUCCESS_CODE = 0;                        // NO_ERROR
inline constexpr std::uint32_t INVALID_HANDLE_CODE = 6;                 // ERROR_INVALID_HANDLE
inline constexpr std::uint32_t CALL_NOT_IMPLEMENTED_CODE = 120;         // ERROR_CALL_NOT_IMPLEMENTED
inline constexpr std::uint32_t CONTROLLER_CONNECT_FAILED_CODE = 1063;   // ERROR_FAILED_SERVICE_CONTROLLER_CONNECT
inline constexpr std::uint32_t SERVICE_NOT_IN_EXE_CODE = 1083;          // ERROR_SERVICE_NOT_IN_EXE

// The service entry (LPSERVICE_MAIN_FUNCTIONW): argument count and vector as the service manager passes
// them. The POSIX stand-in passes one argument, the service name, as the Service Control Manager does
// for a service started without start parameters.
using ServiceEntry = void (*)(std::uint32_t argument_count, wchar_t** arguments);

// The control handler (LPHANDLER_FUNCTION_EX): control, event type, event data, context; returns a
// Win32 code.
using ControlHandler = std::uint32_t (*)(std::uint32_t control, std::uint32_t event_type, void* event_data,
                                         void* context);

// SERVICE_TABLE_ENTRYW. The table ends with an entry whose name is null. The process holds one service
// (SERVICE_WIN32_OWN_PROCESS): entries after the first are not dispatched.
struct ServiceTableEntry {
  const char* service_name;  // NUL-terminated, ASCII
  ServiceEntry entry;
};

// SERVICE_STATUS_HANDLE. Never closed.
enum class ServiceStatusHandle : std::uintptr_t {};

// Hands the calling thread to the service manager: runs the first entry of `table` on a new thread and
// delivers control requests to the handler that entry registers, on the calling thread. Call once,
// from the main thread, before any other thread exists.
//
// On success this does not return while the service has not reported SERVICE_STOPPED, which this
// system does only in its control handler, right before exit_process: the process ends inside it. On
// failure it returns at once with the error: 1063 when the service manager cannot be reached; on POSIX
// also the translated errno when the service thread cannot be created.
Status start_service_ctrl_dispatcher(const ServiceTableEntry* table);

// Registers `handler` for the service `service_name`, with `context` passed back on every call; returns
// the status handle. Call from the service entry's thread. Fails with 1083 (ERROR_SERVICE_NOT_IN_EXE)
// on POSIX when no dispatcher runs in this process or the name is not the one it dispatched.
Result<ServiceStatusHandle> register_service_ctrl_handler(const char* service_name, ControlHandler handler,
                                                          void* context);

// Reports `status` to the service manager. Any thread. Fails with the system's code; on POSIX with 6
// (ERROR_INVALID_HANDLE) for a handle this process's registration did not return, else the translated
// errno of the send.
Status set_service_status(ServiceStatusHandle handle, const ServiceStatus& status);

// Ends the process and all its threads with `exit_code`, at once. No clean-up code of the process runs
// (on Windows not even DLL detach code). Any thread.
[[noreturn]] void exit_process(std::uint32_t exit_code) noexcept;

}  // namespace norvale::platform
