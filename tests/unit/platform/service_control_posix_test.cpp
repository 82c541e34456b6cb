/*
 * Exercises the service dispatcher through NOTIFY_SOCKET, SIGTERM and the status datagram. The
 * first two tests stay in the test process and expect errors: 1063 without a usable socket, 1083
 * and 6 without a running dispatcher. The death tests each start the dispatcher in a child that
 * binds its own receiver, runs one of three entries and sends itself SIGTERM. The globals carry
 * what the main thread, the entry thread and the stop handler must agree on, and exit code 42 from
 * that handler is the only success.
 */
#include "platform/service_control.h"

#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include <gtest/gtest.h>

namespace norvale::platform {
namespace {

constexpr char TEST_SERVICE[] = "TestService";

// Sets NOTIFY_SOCKET (or unsets it, for nullopt) for one test and puts the old value back.
class NotifySocketVariable {
 public:
  explicit NotifySocketVariable(const std::optional<std::string>& value) {
    // Copied into a string before the change below, since setenv or unsetenv may invalidate the
    // pointer getenv returned.
    if (const char* old = std::getenv("NOTIFY_SOCKET")) saved_ = old;
    if (value) {
      ::setenv("NOTIFY_SOCKET", value->c_str(), 1);
    } else {
      ::unsetenv("NOTIFY_SOCKET");
    }
  }
  ~NotifySocketVariable() {
    if (saved_) {
      ::setenv("NOTIFY_SOCKET", saved_->c_str(), 1);
    } else {
      ::unsetenv("NOTIFY_SOCKET");
    }
  }

 private:
  // nullopt means the variable was unset, which the destructor restores as such, distinct from set
  // but empty.
  std::optional<std::string> saved_;
};

int bound_unix_socket(int type, const std::string& path) {
  const int fd = ::socket(AF_UNIX, type, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
  // A leading @ stands for the null byte that marks a Linux abstract name, which leaves no file to
  // unlink.
  if (path.front() == '@') address.sun_path[0] = '\0';
  // Leaves out the terminating null: in an abstract name each byte within the length counts, so
  // one more would bind a different name.
  const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size());
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), length) != 0) std::perror("bind");
  // Listening makes the stream socket connectable, so its row tests the socket type and not a
  // missing listener.
  if (type == SOCK_STREAM) ::listen(fd, 1);
  return fd;
}

// A dispatcher that starts this entry has wrongly taken NOTIFY_SOCKET as reachable.
void entry_that_must_not_run(std::uint32_t, wchar_t**) { std::_Exit(99); }

TEST(ServiceDispatcher, FailsWith1063UnlessNotifySocketNamesADatagramSocket) {
  char directory_template[] = "/tmp/norvale-dispatch-XXXXXX";
  ASSERT_NE(::mkdtemp(directory_template), nullptr);
  const std::string directory = directory_template;

  const std::string regular_file = directory + "/file";
  std::fclose(std::fopen(regular_file.c_str(), "w"));
  const std::string stream_path = directory + "/stream";
  const int stream_socket = bound_unix_socket(SOCK_STREAM, stream_path);
  const std::string closed_path = directory + "/closed";
  ::close(bound_unix_socket(SOCK_DGRAM, closed_path));  // the file stays, nobody receives

  struct Row {
    const char* label;
    std::optional<std::string> value;
  };
  // The last row has 201 bytes, more than the 108 that sun_path holds on Linux. The process id
  // keeps the abstract name apart from those of parallel runs.
  const Row rows[] = {
      {"unset", std::nullopt},
      {"empty", ""},
      {"relative path", "notify"},
      {"nothing at the path", directory + "/missing"},
      {"missing directory", directory + "/missing/notify"},
      {"a directory", directory},
      {"a regular file", regular_file},
      {"a stream socket", stream_path},
      {"a datagram socket nobody holds", closed_path},
      {"an abstract name nobody holds", "@norvale-test-nobody-" + std::to_string(::getpid())},
      {"too long for a socket address", "/" + std::string(200, 'x')},
  };
  const ServiceTableEntry table[] = {{TEST_SERVICE, entry_that_must_not_run}, {nullptr, nullptr}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    const NotifySocketVariable variable(row.value);
    const Status result = start_service_ctrl_dispatcher(table);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().code, 1063u);
    EXPECT_STREQ(result.error().call, "StartServiceCtrlDispatcherW");
  }

  ::close(stream_socket);
  for (const auto& path : {regular_file, stream_path, closed_path}) ::unlink(path.c_str());
  ::rmdir(directory.c_str());
}

// Holds only while no dispatcher runs in this process, which is why the tests that start one do so
// in a child.
TEST(ServiceDispatcher, RegistrationAndReportsNeedARunningDispatcher) {
  const auto registered = register_service_ctrl_handler(TEST_SERVICE, [](std::uint32_t, std::uint32_t, void*, void*) {
    return std::uint32_t{0};
  }, nullptr);
  ASSERT_FALSE(registered.ok());
  EXPECT_EQ(registered.error().code, 1083u);

  const Status reported = set_service_status(ServiceStatusHandle{1}, ServiceStatus{});
  ASSERT_FALSE(reported.ok());
  EXPECT_EQ(reported.error().code, 6u);
}

// The dispatcher proper never returns, so it is tried in a child process. The child fails with a
// message on standard error and exit code 1 at the first thing that is wrong, and exits with 42 from
// the stop handler when everything was right.

pthread_t main_thread;
int receiver = -1;
// Only its address matters: it is passed at registration and must come back to the handler
// unchanged.
char handler_context = 0;
// A stop held back for a handler is delivered as soon as the handler exists, possibly before the
// status report that follows the registration: only a stop sent after the report finds it.
std::atomic<bool> report_precedes_stop = true;

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "%s\n", what);
  std::_Exit(1);
}

std::uint32_t handler_expecting_stop(std::uint32_t control, std::uint32_t, void*, void* context) {
  if (control != STOP_CONTROL) fail("a control other than stop");
  if (!::pthread_equal(::pthread_self(), main_thread)) fail("the control arrived on another thread than the main thread");
  if (context != &handler_context) fail("the context is not the registered one");
  if (!report_precedes_stop) exit_process(42);
  char buffer[256];
  // The report was sent before the stop, so its datagram must already be queued; without
  // MSG_DONTWAIT a missing one would block until the alarm instead of failing with a message.
  const ssize_t received = ::recv(receiver, buffer, sizeof(buffer), MSG_DONTWAIT);
  if (received < 0) fail("no status datagram arrived");
  const std::string_view datagram(buffer, static_cast<std::size_t>(received));
  // The eight characters include the newline, so a bare READY=1 with nothing after it is refused.
  if (datagram.substr(0, 8) != "READY=1\n") fail("the running report is not READY=1 followed by more lines");
  exit_process(42);
}

void check_entry_thread(std::uint32_t count, wchar_t** arguments) {
  if (::pthread_equal(::pthread_self(), main_thread)) fail("the entry runs on the main thread");
  if (count != 1 || std::wstring_view(arguments[0]) != L"TestService") fail("the entry's arguments are not the name");
  if (std::getenv("NOTIFY_SOCKET") != nullptr) fail("NOTIFY_SOCKET is still in the environment");
  sigset_t mask;
  ::pthread_sigmask(SIG_SETMASK, nullptr, &mask);
  // With SIGTERM blocked here, a signal sent to the process is left for the main thread to take.
  if (::sigismember(&mask, SIGTERM) != 1) fail("SIGTERM is not blocked on the service thread");
}

ServiceStatusHandle register_and_report() {
  // Tried before the real name, so that a refused registration is also shown not to spoil the one
  // that follows.
  if (register_service_ctrl_handler("OtherService", handler_expecting_stop, &handler_context).ok()) {
    fail("a name the dispatcher does not hold was registered");
  }
  const auto handle = register_service_ctrl_handler(TEST_SERVICE, handler_expecting_stop, &handler_context);
  if (!handle.ok()) fail("registration failed");
  if (!set_service_status(handle.value(), ServiceStatus{0x10, 4, 1, 0, 0, 0, 0}).ok()) fail("status report failed");
  return handle.value();
}

[[noreturn]] void wait_forever() {
  // pause returns after a handled signal, hence the loop.
  for (;;) ::pause();
}

void entry_stopped_after_report(std::uint32_t count, wchar_t** arguments) {
  check_entry_thread(count, arguments);
  register_and_report();
  ::kill(::getpid(), SIGTERM);  // to the process: only the main thread may take it
  wait_forever();
}

void entry_stopped_before_registration(std::uint32_t count, wchar_t** arguments) {
  check_entry_thread(count, arguments);
  // Set before the signal is sent, so that the handler on the main thread sees it and skips the
  // datagram check.
  report_precedes_stop = false;
  ::kill(::getpid(), SIGTERM);
  ::usleep(200 * 1000);  // the stop waits, pending, for a handler
  // The pending stop may end the process inside this call, before the status is reported.
  register_and_report();
  wait_forever();
}

// The helper thread inherits the entry thread's mask with SIGTERM blocked, so its signal also goes
// to the main thread. It is detached because destroying a joinable std::thread would terminate the
// process.
void entry_that_returns_before_the_stop(std::uint32_t count, wchar_t** arguments) {
  check_entry_thread(count, arguments);
  register_and_report();
  // The stop comes after the entry has returned, as when the control API stops serving.
  std::thread([] {
    ::usleep(200 * 1000);
    ::kill(::getpid(), SIGTERM);
  }).detach();
}

void run_dispatcher_with(ServiceEntry entry) {
  ::alarm(10);  // a lost stop would otherwise hang the child
  main_thread = ::pthread_self();
  const std::string name = "@norvale-test-notify-" + std::to_string(::getpid());
  // Bound before the dispatcher starts, which refuses a name nobody holds with 1063.
  receiver = bound_unix_socket(SOCK_DGRAM, name);
  ::setenv("NOTIFY_SOCKET", name.c_str(), 1);
  const ServiceTableEntry table[] = {{TEST_SERVICE, entry}, {nullptr, nullptr}};
  const Status result = start_service_ctrl_dispatcher(table);
  // Reaching this line is a failure whatever the status says, so even an ok result, printed as 0,
  // exits with 1.
  std::fprintf(stderr, "the dispatcher returned (%u)\n", result.ok() ? 0u : result.error().code);
  std::_Exit(1);
}

TEST(ServiceDispatcherDeathTest, RunsTheEntryAndDeliversSigtermAsStopOnTheMainThread) {
  // This style runs the test binary afresh for the child, so the dispatcher starts on a real main
  // thread without threads left from earlier tests.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The empty pattern accepts whatever was printed; the exit code decides. A failed check gives 1
  // and a lost stop dies by SIGALRM, so neither passes for 42.
  EXPECT_EXIT(run_dispatcher_with(entry_stopped_after_report), testing::ExitedWithCode(42), "");
}

TEST(ServiceDispatcherDeathTest, HoldsAnEarlyStopUntilAHandlerIsRegistered) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(run_dispatcher_with(entry_stopped_before_registration), testing::ExitedWithCode(42), "");
}

TEST(ServiceDispatcherDeathTest, StillDeliversTheStopAfterTheEntryHasReturned) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(run_dispatcher_with(entry_that_returns_before_the_stop), testing::ExitedWithCode(42), "");
}

}  // namespace
}  // namespace norvale::platform

