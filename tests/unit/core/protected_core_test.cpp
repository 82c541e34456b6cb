/*
 * Checks the refusal message for a core in an unprotected place, and that the check itself does
 * nothing in builds without the option. The message test feeds in a path and a reason and compares
 * the whole line. The other test passes an invalid handle and expects neither a refusal nor a new
 * log entry.
 */
#include "core/protected_core.h"

#include <array>

#include <gtest/gtest.h>

#include "build_config.h"
#include "core/log_store.h"

namespace norvale::hub {
namespace {

TEST(UnprotectedCoreText, IsOneLineOfValidUtf8NamingThePlace) {
  struct Row {
    const char* label;
    platform::UnprotectedPlace place;
    std::string_view text;
  };
  // Control characters in a path become visible escapes, so a line feed turns into the four
  // characters \x0A and cannot break the line. A byte that is not UTF-8 becomes U+FFFD instead,
  // while the DEL byte after it is valid and is escaped as \x7F.
  const std::array rows{
      Row{"a POSIX folder", {"/tmp", "is writable by others"},
          "Refused to start a core that someone other than an administrator could change: \"/tmp\" is writable by others"
          " (os error 5)"},
      Row{"a Windows folder", {"C:\\Users\\me\\core", "lets S-1-5-11 change it (access mask 0x001301BF)"},
          "Refused to start a core that someone other than an administrator could change: \"C:\\Users\\me\\core\" lets "
          "S-1-5-11 change it (access mask 0x001301BF) (os error 5)"},
      Row{"a line feed and a tab in a name", {"/srv/a\nb\tc", "is writable by its group"},
          "Refused to start a core that someone other than an administrator could change: \"/srv/a\\x0Ab\\x09c\" is "
          "writable by its group (os error 5)"},
      Row{"invalid UTF-8 in a name", {"/srv/\xFF\x7F", "is owned by uid 7, not root"},
          "Refused to start a core that someone other than an administrator could change: \"/srv/\xEF\xBF\xBD\\x7F\" is "
          "owned by uid 7, not root (os error 5)"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    EXPECT_EQ(unprotected_core_text(row.place), row.text);
  }
}

TEST(RefuseUnprotectedCore, LooksAtNothingWithoutTheOption) {
  // GTEST_SKIP returns from the test body, so the invalid handle below is never passed in a build
  // with the option.
  if constexpr (PROTECTED_CORE) GTEST_SKIP() << "built with NORVALE_PROTECTED_CORE";
  const LogText before = read_logs();
  // No handle at all: a build without the option must not even look.
  EXPECT_EQ(refuse_unprotected_core(platform::INVALID_NATIVE_HANDLE), std::nullopt);
  EXPECT_EQ(*read_logs(), *before);
}

}  // namespace
}  // namespace norvale::hub
