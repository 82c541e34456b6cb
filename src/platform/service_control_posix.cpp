// The notify protocol standing in for the Service Control Manager.
#include "platform/service_control.h"

#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

#include "platform/errno_posix.h"
#include "platform/handle.h"

namespace norvale::platform {
namespace {

// The one status handle a registration hands out. Any non-zero value would do; there is one service.
constexpr ServiceStatusHandle ISSUED_HANDLE{1};

// What the dispatcher shares between the main thread (control delivery) and the service thread
// (registration, status reports). Lives until the process ends.
struct DispatcherState {
  std::mutex mutex;
  std::condition_variable changed;
  bool dispatching = false;
  std::string service_name;
  int notify_fd = -1;
  ControlHandler handler = nullptr;
  void* context = nullptr;
  bool entry_returned = false;
};

DispatcherState& state() {
  static DispatcherState instance;
  return instance;
}

// Connects a datagram socket to NOTIFY_SOCKET. Connecting up front is the reachability check: it fails
// for an unset or empty variable, a name that is neither absolute nor abstract, a name that does not
// fit sockaddr_un, nothing at the path, a regular file (ECONNREFUSED) and a stream socket (EPROTOTYPE).
UniqueHandle connect_notify_socket() {
  const char* value = std::getenv("NOTIFY_SOCKET");
  if (value == nullptr) return {};
  const std::string_view name(value);
  if (name.empty() || (name.front() != '/' && name.front() != '@')) return {};

  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // A path needs its terminating NUL inside sun_path; an abstract name is counted by length alone.
  const bool abstract = name.front() == '@';
  if (name.size() > sizeof(address.sun_path) - (abstract ? 0 : 1)) return {};
  std::memcpy(address.sun_path, name.data(), name.size());
  if (abstract) address.sun_path[0] = '\0';
  const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size());

  UniqueHandle socket(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!socket.valid()) return {};
  int rc;
  do {
    rc = ::connect(static_cast<int>(socket.get()), reinterpret_cast<const sockaddr*>(&address), length);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return {};
  return socket;
}

std::string notify_message(const ServiceStatus& status) {
  switch (status.current_state) {
    case RUNNING_STATE:
      return status.controls_accepted & ACCEPTS_STOP ? "READY=1\nSTATUS=Running, accepts stop"
                                                     : "READY=1\nSTATUS=Running";
    case STOP_PENDING_STATE:
      return "STOPPING=1\nSTATUS=Stopping";
    case STOPPED_STATE:
      return "STOPPING=1\nSTATUS=Stopped";
    case START_PENDING_STATE:
      return "STATUS=Starting";
    default:
      return "STATUS=State " + std::to_string(status.current_state);
  }
}

void run_service_thread(ServiceEntry entry, std::wstring* name) {
  wchar_t* arguments[] = {name->data(), nullptr};
  entry(1, arguments);
  auto& s = state();
  {
    const std::lock_guard lock(s.mutex);
    s.entry_returned = true;
  }
  s.changed.notify_all();
}

// The main thread from the start of the service on. SIGTERM stays blocked, and so pending, until a
// handler is registered; then each one is handed to it as a stop control. If the entry returns without
// ever registering, there is no one to take a control and, as with the Service Control Manager, the
// process simply stays; a later SIGTERM is consumed and dropped.
[[noreturn]] void deliver_controls(const sigset_t& stop_signals) {
  auto& s = state();
  {
    std::unique_lock lock(s.mutex);
    s.changed.wait(lock, [&s] { return s.handler != nullptr || s.entry_returned; });
  }
  for (;;) {
    int signal_number = 0;
    if (::sigwait(&stop_signals, &signal_number) != 0) continue;
    ControlHandler handler;
    void* context;
    {
      const std::lock_guard lock(s.mutex);
      handler = s.handler;
      context = s.context;
    }
    if (handler != nullptr) handler(STOP_CONTROL, 0, nullptr, context);
  }
}

}  // namespace

Status start_service_ctrl_dispatcher(const ServiceTableEntry* table) {
  constexpr const char* CALL = "StartServiceCtrlDispatcherW";

  UniqueHandle notify = connect_notify_socket();
  if (!notify.valid()) return SysError{CONTROLLER_CONNECT_FAILED_CODE, CALL};
  if (table == nullptr || table[0].service_name == nullptr || table[0].entry == nullptr) {
    return SysError{87, CALL};  // ERROR_INVALID_PARAMETER
  }
  ::unsetenv("NOTIFY_SOCKET");

  auto& s = state();
  {
    const std::lock_guard lock(s.mutex);
    s.dispatching = true;
    s.service_name = table[0].service_name;
    s.notify_fd = static_cast<int>(notify.release());
  }

  // Before the first thread exists, so that every thread inherits the block and only the main thread's
  // sigwait ever takes the signal.
  sigset_t stop_signals;
  ::sigemptyset(&stop_signals);
  ::sigaddset(&stop_signals, SIGTERM);
  sigset_t previous;
  ::pthread_sigmask(SIG_BLOCK, &stop_signals, &previous);

  // The argument vector the entry sees: the service name, in the wide form Windows passes.
  static std::wstring wide_name(s.service_name.begin(), s.service_name.end());
  try {
    std::thread(run_service_thread, table[0].entry, &wide_name).detach();
  } catch (const std::system_error& error) {
    const int saved = error.code().value();
    ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    const std::lock_guard lock(s.mutex);
    s.dispatching = false;
    close_native_handle(std::exchange(s.notify_fd, -1));
    return SysError{win32_error_from_errno(saved), CALL};
  }
  deliver_controls(stop_signals);
}

Result<ServiceStatusHandle> register_service_ctrl_handler(const char* service_name, ControlHandler handler,
                                                          void* context) {
  auto& s = state();
  {
    const std::lock_guard lock(s.mutex);
    if (!s.dispatching || service_name == nullptr || s.service_name != service_name) {
      return SysError{SERVICE_NOT_IN_EXE_CODE, "RegisterServiceCtrlHandlerExW"};
    }
    if (handler == nullptr) return SysError{87, "RegisterServiceCtrlHandlerExW"};  // ERROR_INVALID_PARAMETER
    s.handler = handler;
    s.context = context;
  }
  s.changed.notify_all();
  return ISSUED_HANDLE;
}

Status set_service_status(ServiceStatusHandle handle, const ServiceStatus& status) {
  constexpr const char* CALL = "SetServiceStatus";
  auto& s = state();
  int fd;
  {
    const std::lock_guard lock(s.mutex);
    if (handle != ISSUED_HANDLE || s.handler == nullptr) return SysError{INVALID_HANDLE_CODE, CALL};
    fd = s.notify_fd;
  }
  const std::string message = notify_message(status);
  ssize_t sent;
  do {
    sent = ::send(fd, message.data(), message.size(), MSG_NOSIGNAL);
  } while (sent < 0 && errno == EINTR);
  if (sent < 0) return SysError{win32_error_from_errno(errno), CALL};
  return Ok{};
}

void exit_process(std::uint32_t exit_code) noexcept { std::_Exit(static_cast<int>(exit_code)); }

}  // namespace norvale::platform
