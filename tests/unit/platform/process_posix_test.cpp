#include "platform/process.h"

#include <array>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/file.h"
#include "platform/signals.h"
#include "posix_test_support.h"

namespace norvale::platform {
namespace {

using test::read_all;
using test::SAMPLE_CORE;
using test::TempDir;

struct Outcome {
  Result<ChildProcess> child;
  std::string stderr_text;
};

// Launches `path` with `arg` the way the core is launched and, unless told not to, collects its
// standard error until the end of the data.
Outcome launch(const std::string& path, const std::string& arg, bool collect = true) {
  auto file = open_for_verification(path);
  EXPECT_TRUE(file.ok()) << path;
  if (!file.ok()) return {file.error(), {}};
  auto pipe = create_capture_pipe();
  EXPECT_TRUE(pipe.ok());
  if (!pipe.ok()) return {pipe.error(), {}};
  auto child = spawn_process(SpawnRequest{path, arg, "unused on POSIX", file->get(), pipe->write_end.get()});
  pipe->write_end.close();
  file->close();
  std::string text;
  if (collect && child.ok()) text = read_all(static_cast<int>(pipe->read_end.get()));
  return {std::move(child), text};
}

std::string hex(const std::string& bytes) {
  static constexpr char DIGITS[] = "0123456789abcdef";
  std::string out;
  for (const unsigned char c : bytes) out += {DIGITS[c >> 4], DIGITS[c & 15]};
  return out;
}

TEST(SpawnProcess, RunsAScriptWithItsArgumentAndCapturedStandardError) {
  const TempDir dir;
  const std::string script = dir.file("script", "#!/bin/sh\nprintf '%s|' \"$#\" \"$1\" >&2\nexit 7\n");
  auto outcome = launch(script, "one arg");
  ASSERT_TRUE(outcome.child.ok()) << outcome.child.error().code;
  EXPECT_EQ(outcome.stderr_text, "1|one arg|");
  EXPECT_FALSE(outcome.child->thread.valid());
  auto code = wait_process(outcome.child->process.get());
  ASSERT_TRUE(code.ok());
  EXPECT_EQ(*code, 7u);
}

TEST(SpawnProcess, ArgumentArrivesByteForByte) {
  const std::array args{
      std::string(""), std::string("a b  c"), std::string(R"(quote " and \" and \\)"),
      std::string("tab\tnewline\n"), std::string("trailing backslash \\"), std::string("\xC3\xA9t\xC3\xA9 \xE2\x82\xAC"),
  };
  for (const std::string& arg : args) {
    SCOPED_TRACE(arg);
    auto outcome = launch(SAMPLE_CORE, "echo:" + arg);
    ASSERT_TRUE(outcome.child.ok());
    EXPECT_EQ(outcome.stderr_text, "argc 1 hex " + hex("echo:" + arg) + "\n");
    (void)wait_process(outcome.child->process.get());
  }
}

TEST(SpawnProcess, FailuresCarryWin32Codes) {
  const TempDir dir;
  struct Row {
    const char* label;
    std::string content;
    mode_t mode;
    std::uint32_t code;
  };
  const std::array rows{
      Row{"not executable", "#!/bin/sh\nexit 0\n", 0644, 5},
      Row{"neither an image nor a script", "just text\n", 0755, 193},
      Row{"empty file", "", 0755, 193},
      Row{"interpreter missing", "#!/nonexistent/interpreter\n", 0755, 2},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    auto outcome = launch(dir.file(row.label, row.content, row.mode), "x");
    ASSERT_FALSE(outcome.child.ok());
    EXPECT_EQ(outcome.child.error().code, row.code);
  }
}

// POSIX has no share modes; what stands in for them is the kernel's refusal to run a file that is
// open for writing.
TEST(SpawnProcess, AFileOpenForWritingIsASharingViolation) {
  const TempDir dir;
  const std::string path = dir.file("core", "#!/bin/sh\nexit 0\n");
  const int writer = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(writer, 0);
  auto outcome = launch(path, "");
  ::close(writer);
  ASSERT_FALSE(outcome.child.ok());
  EXPECT_EQ(outcome.child.error().code, 32u);
}

// The file that runs is the one that was opened, even when the path names another file by now.
TEST(SpawnProcess, RunsTheOpenedFileNotWhatThePathNamesNow) {
  const TempDir dir;
  const std::string path = dir.file("core", "#!/bin/sh\necho original >&2\n");
  auto file = open_for_verification(path);
  ASSERT_TRUE(file.ok());
  const std::string other = dir.file("other", "#!/bin/sh\necho replacement >&2\n");
  ASSERT_EQ(::rename(other.c_str(), path.c_str()), 0);
  auto pipe = create_capture_pipe();
  ASSERT_TRUE(pipe.ok());
  auto child = spawn_process(SpawnRequest{path, "", "", file->get(), pipe->write_end.get()});
  pipe->write_end.close();
  ASSERT_TRUE(child.ok());
  EXPECT_EQ(read_all(static_cast<int>(pipe->read_end.get())), "original\n");
  (void)wait_process(child->process.get());
}

TEST(SpawnProcess, ChildGetsDefaultSignalsAndNoOtherDescriptors) {
  const TempDir dir;
  // Not close-on-exec, as a careless open elsewhere in the service would leave it.
  const std::string leaked_path = dir.file("leaked", "");
  const int leaked = ::open(leaked_path.c_str(), O_RDONLY);
  ASSERT_GE(leaked, 0);
  ignore_broken_pipe_signal();
  sigset_t block;
  sigset_t previous;
  sigemptyset(&block);
  sigaddset(&block, SIGUSR1);
  ::pthread_sigmask(SIG_BLOCK, &block, &previous);

  // exec: a shell that waits for a child blocks every signal meanwhile, so only its exec image shows
  // what it was given.
  const std::string script = dir.file("script", "#!/bin/sh\nexec grep -E '^Sig(Blk|Ign)' /proc/self/status >&2\n");
  auto signals = launch(script, "");
  auto fds = launch(SAMPLE_CORE, "fds");
  ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  ::close(leaked);

  ASSERT_TRUE(signals.child.ok());
  EXPECT_EQ(signals.stderr_text, "SigBlk:\t0000000000000000\nSigIgn:\t0000000000000000\n");
  (void)wait_process(signals.child->process.get());

  ASSERT_TRUE(fds.child.ok());
  (void)wait_process(fds.child->process.get());
  const auto own = [](int fd) {
    char target[4096];
    const ssize_t n = ::readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), target, sizeof target);
    return n < 0 ? std::string("(none)") : std::string(target, static_cast<std::size_t>(n));
  };
  // Standard input and output are the service's own; 2 is the pipe; beyond that only the script,
  // which its interpreter reads through /dev/fd/N.
  std::string expected;
  for (const int fd : {0, 1}) {
    if (own(fd) != "(none)") expected += "fd " + std::to_string(fd) + " " + own(fd) + "\n";
  }
  EXPECT_EQ(fds.stderr_text.substr(0, expected.size()), expected);
  std::string rest = fds.stderr_text.substr(expected.size());
  ASSERT_EQ(rest.rfind("fd 2 pipe:[", 0), 0u) << fds.stderr_text;
  rest = rest.substr(rest.find('\n') + 1);
  EXPECT_EQ(rest.find(leaked_path), std::string::npos) << fds.stderr_text;
  ASSERT_EQ(std::count(rest.begin(), rest.end(), '\n'), 1) << fds.stderr_text;
  EXPECT_NE(rest.find(" " + SAMPLE_CORE + "\n"), std::string::npos) << fds.stderr_text;
}

TEST(SpawnProcess, AnExecutableImageDoesNotKeepTheVerifiedFile) {
  // ls is an executable image: the descriptor it was started through must be gone by the time it runs.
  // Looking the descriptor up in its own /proc entry tells: an error on standard error when it is
  // closed, a listing on standard output (not collected) when it is still open.
  const std::string ls = "/bin/ls";
  auto file = open_for_verification(ls);
  ASSERT_TRUE(file.ok());
  auto pipe = create_capture_pipe();
  ASSERT_TRUE(pipe.ok());
  const std::string arg = "/proc/self/fd/" + std::to_string(file->get());
  auto child = spawn_process(SpawnRequest{ls, arg, "unused on POSIX", file->get(), pipe->write_end.get()});
  pipe->write_end.close();
  file->close();
  ASSERT_TRUE(child.ok());
  const std::string text = read_all(static_cast<int>(pipe->read_end.get()));
  (void)wait_process(child->process.get());
  EXPECT_NE(text.find("No such file or directory"), std::string::npos) << text;
}

TEST(TerminateProcess, KillsAndTheWaitReapsOnce) {
  auto outcome = launch(SAMPLE_CORE, "sleep:60", false);
  ASSERT_TRUE(outcome.child.ok());
  const NativeHandle process = outcome.child->process.get();
  EXPECT_TRUE(terminate_process(process, 1).ok());
  auto code = wait_process(process);
  ASSERT_TRUE(code.ok());
  EXPECT_EQ(*code, 128u + SIGKILL);
  // Once reaped, nothing is left to signal or wait for; both fail without harm.
  EXPECT_FALSE(terminate_process(process, 1).ok());
  EXPECT_FALSE(wait_process(process).ok());
}

// Once a child has been reaped its pidfd names no process: fdinfo then shows "Pid: -1" (a zombie
// still shows its process id).
bool reaped(NativeHandle process, std::chrono::milliseconds limit = std::chrono::seconds(3)) {
  return test::eventually([process] { return test::pid_of_pidfd(static_cast<int>(process)) == -1; }, limit);
}

TEST(ReapWhenEnded, AChildThatEndsIsReapedAndLaterCallsOnItFailHarmlessly) {
  auto outcome = launch(SAMPLE_CORE, "exit:3", false);
  ASSERT_TRUE(outcome.child.ok());
  const NativeHandle process = outcome.child->process.get();
  ASSERT_TRUE(reap_when_ended(process).ok());
  EXPECT_TRUE(reaped(process));
  EXPECT_FALSE(terminate_process(process, 1).ok());
  EXPECT_FALSE(wait_process(process).ok());
}

// Run under the tsan preset as well. The watch and a retire (terminate, then wait) race for the same
// child: whichever waits second must neither block nor reach anything else.
TEST(ReapWhenEnded, ARaceWithTerminateAndWaitEndsWithTheChildReaped) {
  const TempDir dir;
  const std::string script = dir.file("sleeper", "#!/bin/sh\nexec sleep 60\n");
  for (int i = 0; i < 20; ++i) {
    SCOPED_TRACE(i);
    auto outcome = launch(script, "x", false);
    ASSERT_TRUE(outcome.child.ok());
    const NativeHandle process = outcome.child->process.get();
    ASSERT_TRUE(reap_when_ended(process).ok());
    EXPECT_TRUE(terminate_process(process, 1).ok());
    auto code = wait_process(process);
    // The wait reports the kill when it came first, and finds nothing to wait for otherwise.
    if (code.ok()) {
      EXPECT_EQ(*code, 128u + SIGKILL);
    }
    EXPECT_TRUE(reaped(process));
  }
}

}  // namespace
}  // namespace norvale::platform
