#include "core/core_slot.h"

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

using test::eventually;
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

bool logs_end_with(const std::string& text) {
  const std::string logs = *read_logs();
  return logs.size() >= text.size() && logs.compare(logs.size() - text.size(), text.size(), text) == 0;
}

TEST(CoreSlot, StartReplacesTheRunningCoreAndStopEndsIt) {
  EXPECT_EQ(start(SAMPLE_CORE, mark("slot-first") + ";sleep:60"), "");
  EXPECT_EQ(processes_with(mark("slot-first")).size(), 1u);
  EXPECT_EQ(start(SAMPLE_CORE, mark("slot-second") + ";sleep:60"), "");
  // The old core was waited for (and so reaped) before the new one was created.
  EXPECT_TRUE(processes_with(mark("slot-first")).empty());
  EXPECT_EQ(processes_with(mark("slot-second")).size(), 1u);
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
  ASSERT_TRUE(eventually([] { return processes_with(mark("slot-exits")).empty(); }));
  const std::string before = *read_logs();
  EXPECT_EQ(stop_core(), "");
  EXPECT_EQ(*read_logs(), before);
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
  EXPECT_EQ(processes_with(mark("slot-race")).size(), 1u);
  EXPECT_EQ(stop_core(), "");
  EXPECT_TRUE(processes_with(mark("slot-race")).empty());
}

}  // namespace
}  // namespace norvale::hub
