#include "core/core_slot.h"

#include <chrono>
#include <mutex>
#include <string>
#include <unistd.h>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/file.h"
#include "core/log_store.h"
#include "posix_test_support.h"

// These tests use the process-wide slot and store, as the service does. Each core carries a marker of
// its own in its argument so that it can be found among the system's processes.
namespace norvale::hub {
namespace {

using test::command_line_of;
using test::ends_within;
using test::eventually;
using test::pid_of_pidfd;
using test::processes_with;
using test::SAMPLE_CORE;
using test::TempDir;

// Markers are unique to this test process, so that runs side by side do not count each other's cores.
std::string mark(const std::string& name) { return "mark:" + name + "-" + std::to_string(::getpid()) + "-"; }

// start_core as the start route calls it, for any file (the digest check is verify_executable's).
std::string start(const std::string& path, const std::string& arg) {
  auto file = platform::open_for_verification(path);
  EXPECT_TRUE(file.ok()) << path;
  if (!file.ok()) return "could not open " + path;
  return start_core(VerifiedExecutable{path, std::move(file).value()}, arg);
}

// The pidfd of the core in the slot, or -1 when the slot is empty. Valid until the next start or stop.
int slot_pidfd() {
  CoreSlot& slot = core_slot();
  const std::lock_guard lock(slot.mutex);
  return slot.core ? static_cast<int>(slot.core->process.get()) : -1;
}

// The process id of the core in the slot, once its command line carries `marker`. start_core returns
// as soon as the exec can no longer fail, and the kernel fills the command line in a moment later
// (see processes_with), so only after this wait can the core be counted among the system's processes.
pid_t running_core(const std::string& marker) {
  const int pidfd = slot_pidfd();
  EXPECT_GE(pidfd, 0) << "the slot is empty";
  if (pidfd < 0) return 0;
  const pid_t pid = pid_of_pidfd(pidfd);
  EXPECT_GT(pid, 0);
  EXPECT_TRUE(eventually([&] { return command_line_of(pid).find(marker) != std::string::npos; }))
      << "the slot's core " << pid << " never showed " << marker << " (command line: " << command_line_of(pid) << ")";
  return pid;
}

bool logs_end_with(const std::string& text) {
  const std::string logs = *read_logs();
  return logs.size() >= text.size() && logs.compare(logs.size() - text.size(), text.size(), text) == 0;
}

TEST(CoreSlot, StartReplacesTheRunningCoreAndStopEndsIt) {
  EXPECT_EQ(start(SAMPLE_CORE, mark("slot-first") + ";sleep:60"), "");
  const pid_t first = running_core(mark("slot-first"));
  EXPECT_EQ(processes_with(mark("slot-first")), std::vector<pid_t>{first});
  EXPECT_EQ(start(SAMPLE_CORE, mark("slot-second") + ";sleep:60"), "");
  // The old core was waited for (and so reaped) before the new one was created.
  EXPECT_TRUE(processes_with(mark("slot-first")).empty());
  const pid_t second = running_core(mark("slot-second"));
  EXPECT_NE(second, first);
  EXPECT_EQ(processes_with(mark("slot-second")), std::vector<pid_t>{second});
  EXPECT_EQ(stop_core(), "");
  EXPECT_TRUE(processes_with(mark("slot-second")).empty());
  EXPECT_EQ(stop_core(), "") << "a stop with an empty slot";
}

TEST(CoreSlot, CapturesTheCoresStandardError) {
  EXPECT_EQ(start(SAMPLE_CORE, mark("slot-capture") + ";raw:636170747572656420310d0a;lines:2;sleep:60"), "");
  EXPECT_TRUE(eventually([] { return logs_end_with("captured 1\n\nline 1\n\nline 2\n"); })) << *read_logs();
  EXPECT_EQ(stop_core(), "");
}

TEST(CoreSlot, StopAfterTheCoreEndedOnItsOwnLeavesNoTrace) {
  EXPECT_EQ(start(SAMPLE_CORE, mark("slot-exits") + ";exit:3"), "");
  // Waited for on the process itself: a look for the marker would also find none while the core is
  // still inside its exec.
  const int core = slot_pidfd();
  ASSERT_GE(core, 0);
  ASSERT_TRUE(ends_within(core, std::chrono::seconds(20)));
  const std::string before = *read_logs();
  EXPECT_EQ(stop_core(), "");
  EXPECT_EQ(*read_logs(), before);
}

TEST(CoreSlot, ACoreThatEndsOnItsOwnIsReapedWhileItsRecordStays) {
  EXPECT_EQ(start(SAMPLE_CORE, mark("slot-reaped") + ";exit:3"), "");
  const int core = slot_pidfd();
  ASSERT_GE(core, 0);
  ASSERT_TRUE(ends_within(core, std::chrono::seconds(20)));
  // Reaped with no start or stop since: the record's pidfd names no process any more ("Pid: -1" in
  // its fdinfo; a zombie would still show its process id).
  EXPECT_TRUE(eventually([core] { return pid_of_pidfd(core) == -1; }, std::chrono::seconds(3)))
      << "process " << pid_of_pidfd(core) << " is still there";
  EXPECT_EQ(slot_pidfd(), core) << "the record stays until the next start or stop";
  EXPECT_EQ(stop_core(), "");
  EXPECT_EQ(slot_pidfd(), -1);
}

TEST(CoreSlot, LaunchFailuresAreAnsweredLoggedAndLeaveTheSlotEmpty) {
  const TempDir dir;
  struct Row {
    const char* label;
    std::string path;
    std::string arg;
    std::string text;
  };
  const std::vector<Row> rows{
      Row{"NUL in the argument", SAMPLE_CORE, std::string("a\0b", 3), "nul byte found in provided data"},
      Row{"not executable", dir.file("plain", "#!/bin/sh\n", 0644), "x", "Access is denied. (os error 5)"},
      Row{"not an executable image", dir.file("text", "text\n", 0755), "x",
          "%1 is not a valid Win32 application. (os error 193)"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    ASSERT_EQ(start(SAMPLE_CORE, mark("slot-before-failure") + ";sleep:60"), "");
    EXPECT_EQ(start(row.path, row.arg), row.text);
    EXPECT_TRUE(logs_end_with(row.text + "\n")) << *read_logs();
    // The running core was retired before the launch was tried.
    EXPECT_TRUE(processes_with(mark("slot-before-failure")).empty());
    const std::string logs = *read_logs();
    EXPECT_EQ(stop_core(), "");
    EXPECT_EQ(*read_logs(), logs) << "the slot was empty: the stop had nothing to do";
  }
}

// Run under the tsan preset as well.
TEST(CoreSlot, ConcurrentStartsLeaveExactlyOneCore) {
  constexpr int STARTS = 6;
  std::vector<std::thread> threads;
  std::vector<std::string> replies(STARTS);
  for (int i = 0; i < STARTS; ++i) {
    threads.emplace_back([i, &replies] { replies[i] = start(SAMPLE_CORE, mark("slot-race") + std::to_string(i) + ";sleep:60"); });
  }
  for (auto& t : threads) t.join();
  for (const std::string& reply : replies) EXPECT_EQ(reply, "");
  // Every start but the last retired (and reaped) the core before it, so only the slot's remains.
  const pid_t last = running_core(mark("slot-race"));
  EXPECT_EQ(processes_with(mark("slot-race")), std::vector<pid_t>{last});
  EXPECT_EQ(stop_core(), "");
  EXPECT_TRUE(processes_with(mark("slot-race")).empty());
}

}  // namespace
}  // namespace norvale::hub
