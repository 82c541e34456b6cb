#include "platform/process.h"

#include <cerrno>
#include <cstdint>
#include <csignal>
#include <fcntl.h>
#include <linux/close_range.h>
#include <linux/sched.h>
#include <string>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <system_error>
#include <thread>
#include <unistd.h>

#include "platform/errno_posix.h"

namespace norvale::platform {
namespace {

SysError errno_error(int error, const char* call) { return SysError{win32_error_from_errno(error), call}; }

// Everything the child needs, prepared by the parent: between clone and exec the child may only make
// plain system calls (the parent may have other threads, whose locks the child's copy could hold), so
// it allocates nothing and formats nothing.
struct ChildPlan {
  char* const* argv;
  int file;
  int stderr_write;
  int report_write;
  int max_fd;  // for the fallback when close_range is unavailable
  bool script;  // starts with "#!": its interpreter opens it again through /dev/fd/<file>
};

// Whether the kernel will hand the file to an interpreter named on a "#!" line. Only then must its
// descriptor survive the exec; an executable image has no use for it.
bool starts_with_interpreter_line(int file) {
  char magic[2] = {};
  ssize_t got = 0;
  do {
    got = ::pread(file, magic, sizeof magic, 0);
  } while (got < 0 && errno == EINTR);
  return got == static_cast<ssize_t>(sizeof magic) && magic[0] == '#' && magic[1] == '!';
}

// The child's calls go straight to the kernel through syscall(): a C library function may be
// interposed (sanitizers and preloaded libraries wrap dup2, fcntl, sigaction, _exit and the like), and
// a wrapper that takes a lock another thread of the parent held at the clone waits forever in the
// child, and with it the parent, which CLONE_VFORK holds until the exec.

// The kernel's sigaction record, which rt_sigaction takes; the C library's differs.
struct KernelSigaction {
  void (*handler)(int);
  unsigned long flags;
  void (*restorer)();
  std::uint64_t mask;
};
constexpr unsigned long KERNEL_SIGSET_SIZE = sizeof(std::uint64_t);

// In the child: send errno to the parent through the report pipe and end without running any of the
// parent's exit handlers or flushing its stdio buffers (they belong to the parent).
[[noreturn]] void child_fail(int report_write) {
  const int error = errno;
  (void)::syscall(SYS_write, report_write, &error, sizeof error);
  for (;;) (void)::syscall(SYS_exit_group, 127);
}

// Moves a descriptor that sits on 0, 1 or 2 out of the way, so that installing the standard error
// cannot overwrite it.
int above_standard(int fd, int report_write) {
  if (fd > 2) return fd;
  const long moved = ::syscall(SYS_fcntl, fd, F_DUPFD_CLOEXEC, 3);
  if (moved < 0) child_fail(report_write);
  return static_cast<int>(moved);
}

[[noreturn]] void run_child(const ChildPlan& plan) {
  // Handlers are reset by exec anyway, but an ignored signal stays ignored; the service ignores
  // SIGPIPE and the core must not inherit that. Errors (SIGKILL, SIGSTOP, the C library's internal
  // signals) are expected and harmless.
  const KernelSigaction default_action{};  // SIG_DFL, no flags, nothing blocked
  for (int sig = 1; sig < NSIG; ++sig) {
    (void)::syscall(SYS_rt_sigaction, sig, &default_action, nullptr, KERNEL_SIGSET_SIZE);
  }
  const std::uint64_t none = 0;
  (void)::syscall(SYS_rt_sigprocmask, SIG_SETMASK, &none, nullptr, KERNEL_SIGSET_SIZE);

  const int report_write = above_standard(plan.report_write, plan.report_write);
  const int file = above_standard(plan.file, report_write);
  if (plan.stderr_write == 2) {
    if (::syscall(SYS_fcntl, 2, F_SETFD, 0) != 0) child_fail(report_write);
  } else if (::syscall(SYS_dup3, plan.stderr_write, 2, 0) < 0) {  // the new descriptor is inheritable
    child_fail(report_write);
  }

  // Whatever another thread opened without O_CLOEXEC (a socket, say) must not reach the core.
  if (::syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC) != 0) {
    for (int fd = 3; fd < plan.max_fd; ++fd) (void)::syscall(SYS_fcntl, fd, F_SETFD, FD_CLOEXEC);
  }
  // The one exception: a "#!" interpreter opens the script as /dev/fd/<file>.
  if (plan.script && ::syscall(SYS_fcntl, file, F_SETFD, 0) != 0) child_fail(report_write);

  (void)::syscall(SYS_execveat, file, "", plan.argv, environ, AT_EMPTY_PATH);
  child_fail(report_write);
}

// clone3 with CLONE_PIDFD and CLONE_VFORK but without CLONE_VM: the child runs on a copy of the
// parent's memory, like fork, so it may use this stack; the parent resumes once the child has exec'd
// or exited. Some seccomp profiles answer clone3 with ENOSYS; clone() with the same flags then does.
long clone_with_pidfd(int* pidfd) {
  clone_args args{};
  args.flags = CLONE_PIDFD | CLONE_VFORK;
  args.pidfd = reinterpret_cast<std::uintptr_t>(pidfd);
  args.exit_signal = SIGCHLD;
  long pid = ::syscall(SYS_clone3, &args, sizeof args);
  if (pid < 0 && errno == ENOSYS) {
    // x86-64 order: flags, stack, parent_tid (receives the pidfd), child_tid, tls.
    pid = ::syscall(SYS_clone, CLONE_PIDFD | CLONE_VFORK | SIGCHLD, nullptr, pidfd, nullptr, nullptr);
  }
  return pid;
}

Result<std::uint32_t> wait_pidfd(int pidfd) {
  siginfo_t info{};
  while (::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd), &info, WEXITED) != 0) {
    if (errno != EINTR) return errno_error(errno, "waitid");
  }
  if (info.si_code == CLD_EXITED) return static_cast<std::uint32_t>(info.si_status);
  return static_cast<std::uint32_t>(128 + info.si_status);
}

}  // namespace

Result<CapturePipe> create_capture_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return errno_error(errno, "pipe2");
  return CapturePipe{UniqueHandle(fds[0]), UniqueHandle(fds[1])};
}

Result<ChildProcess> spawn_process(const SpawnRequest& request) {
  // NUL-terminated copies made before the clone: the child must not allocate.
  std::string path(request.path);
  std::string arg(request.arg);
  char* const argv[] = {path.data(), arg.data(), nullptr};

  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return errno_error(errno, "pipe2");
  UniqueHandle report_read(report[0]);
  UniqueHandle report_write(report[1]);

  const long open_max = ::sysconf(_SC_OPEN_MAX);
  const ChildPlan plan{argv, static_cast<int>(request.file), static_cast<int>(request.stderr_write), report[1],
                       open_max > 0 && open_max < 1 << 20 ? static_cast<int>(open_max) : 1 << 20,
                       starts_with_interpreter_line(static_cast<int>(request.file))};

  // With every signal blocked, no handler of the service can run in the child before it has put the
  // default actions back.
  sigset_t all;
  sigset_t previous;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &previous);
  int pidfd = -1;
  const long pid = clone_with_pidfd(&pidfd);
  if (pid == 0) run_child(plan);
  const int clone_error = errno;
  ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  if (pid < 0) return errno_error(clone_error, "clone3");
  UniqueHandle process(pidfd);

  // Our copy of the write end goes first, so the read below ends when the child's copy closes: at a
  // successful exec (close-on-exec) or at its exit.
  report_write.close();
  int child_error = 0;
  ssize_t got = 0;
  do {
    got = ::read(static_cast<int>(report_read.get()), &child_error, sizeof child_error);
  } while (got < 0 && errno == EINTR);
  if (got == static_cast<ssize_t>(sizeof child_error)) {
    (void)wait_pidfd(static_cast<int>(process.get()));  // reap the child, which has exited with 127
    return errno_error(child_error, "execveat");
  }
  return ChildProcess{std::move(process), UniqueHandle()};
}

Status terminate_process(NativeHandle process, std::uint32_t) {
  // Through syscall(): this C library's <sys/pidfd.h> declares the wrapper without C linkage.
  if (::syscall(SYS_pidfd_send_signal, static_cast<int>(process), SIGKILL, nullptr, 0U) != 0) {
    return errno_error(errno, "pidfd_send_signal");
  }
  return Ok{};
}

Result<std::uint32_t> wait_process(NativeHandle process) { return wait_pidfd(static_cast<int>(process)); }

Status reap_when_ended(NativeHandle process) {
  // A duplicate of its own: the caller may close its pidfd (retiring the core) while this thread still
  // waits, and a number closed under a waiting thread could be reused for another descriptor.
  const int duplicate = ::fcntl(static_cast<int>(process), F_DUPFD_CLOEXEC, 3);
  if (duplicate < 0) return errno_error(errno, "fcntl F_DUPFD_CLOEXEC");
  UniqueHandle watched(duplicate);
  try {
    // A thread that does nothing else can simply block in the wait, where a poll for the pidfd's
    // readiness would be followed by the same waitid. A failure (ECHILD: the caller's own wait came
    // first) leaves nothing to do.
    std::thread([watched = std::move(watched)] { (void)wait_pidfd(static_cast<int>(watched.get())); }).detach();
  } catch (const std::system_error& error) {
    return errno_error(error.code().value(), "pthread_create");
  }
  return Ok{};
}

}  // namespace norvale::platform
