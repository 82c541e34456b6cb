/*
 * Checks a service control handler's answers to control codes and its behaviour on stop. A table
 * drives the controls that return, each with several combinations of the other parameters, to show
 * that the code alone decides the result. Control 1 ends the process instead of returning, so it
 * is tested in child processes whose exit code is examined.
 */
#include "host/control_handler.h"

#include <cstdlib>

#include <gtest/gtest.h>

namespace norvale::host {
namespace {

TEST(ControlHandler, AnswersEveryControlButStop) {
  struct Row {
    const char* label;
    std::uint32_t control;
    std::uint32_t expected;
  };
  const Row rows[] = {
      {"interrogate", 4, 0},
      {"pause", 2, 120},
      {"continue", 3, 120},
      {"shutdown", 5, 120},
      {"paramchange", 6, 120},
      {"netbindadd", 7, 120},
      {"netbindremove", 8, 120},
      {"netbindenable", 9, 120},
      {"netbinddisable", 10, 120},
      {"deviceevent", 11, 120},
      {"hardwareprofilechange", 12, 120},
      {"powerevent", 13, 120},
      {"sessionchange", 14, 120},
      {"preshutdown", 15, 120},
      {"timechange", 16, 120},
      {"triggerevent", 32, 120},
      {"first user-defined", 128, 120},
      {"user-defined", 200, 120},
      {"last user-defined", 255, 120},
      {"zero", 0, 120},
      {"unassigned", 17, 120},
      {"largest", 0xFFFFFFFF, 120},
  };
  // These two only supply non-null pointers to set against the null ones; their values play no
  // part in the expectations.
  int context = 0;
  int event_data = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    EXPECT_EQ(control_handler(row.control, 0, nullptr, nullptr), row.expected);
    // Event type, event data and context never change the answer.
    EXPECT_EQ(control_handler(row.control, 0xFFFFFFFF, &event_data, &context), row.expected);
    EXPECT_EQ(control_handler(row.control, 1, nullptr, &context), row.expected);
  }
}

TEST(ControlHandlerDeathTest, StopEndsTheProcessAtOnceWithExitCodeZero) {
  // In this style the child runs the test binary afresh up to the death test, rather than
  // continuing from a fork of a possibly threaded process.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  int context = 0;
  EXPECT_EXIT(control_handler(1, 0, nullptr, &context), testing::ExitedWithCode(0), "");
  EXPECT_EXIT(control_handler(1, 0xFFFFFFFF, &context, nullptr), testing::ExitedWithCode(0), "");
  // At once: no exit handlers run (one here would change the exit code).
  EXPECT_EXIT(
      {
        std::atexit([] { std::_Exit(7); });
        control_handler(1, 0, nullptr, nullptr);
      },
      testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace norvale::host
