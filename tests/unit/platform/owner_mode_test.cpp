/*
 * Feeds first_unprotected_mode chains of owner and mode records, listed from the root down to a
 * file, and compares the result with a table. A protected chain must yield nothing; for the others
 * both the place and the exact wording of the reason must match. The chains are literal values, so
 * the test creates no files.
 */
#include "platform/owner_mode.h"

#include <array>
#include <vector>

#include <gtest/gtest.h>

namespace norvale::platform {
namespace {

TEST(OwnerMode, RefusesTheFirstPlaceAnotherUserCouldChange) {
  struct Row {
    const char* label;
    std::vector<OwnerMode> chain;
    const char* place;  // nullptr: protected
    const char* reason;
  };
  // The modes are whole st_mode values in octal: 040755 is a directory with permissions 0755,
  // 0100755 a regular file with the same.
  const OwnerMode root{"/", 0, 040755};
  const OwnerMode usr{"/usr", 0, 040755};
  const OwnerMode core{"/usr/lib/core", 0, 0100755};
  // Some rows also fix an order. 041777 has both write bits set and must be reported as writable
  // by others, not by its group; /usr with uid 1000 and 040777 must be reported for its owner;
  // /usr with 040775 must win over the worse /usr/lib below it.
  const std::array rows{
      Row{"a root-owned 755 chain", {root, usr, {"/usr/lib", 0, 040755}, core}, nullptr, nullptr},
      Row{"read-only modes are as good", {root, usr, {"/usr/lib", 0, 040555}, {"/usr/lib/core", 0, 0100500}}, nullptr, nullptr},
      Row{"a setuid root file is root's alone to change", {root, usr, {"/usr/lib", 0, 040755}, {"/usr/lib/core", 0, 0104755}},
          nullptr, nullptr},
      Row{"a group-writable folder", {root, usr, {"/usr/lib", 0, 040775}, core}, "/usr/lib", "is writable by its group"},
      Row{"an other-writable folder", {root, usr, {"/usr/lib", 0, 040757}, core}, "/usr/lib", "is writable by others"},
      Row{"a sticky world-writable folder such as /tmp", {root, {"/tmp", 0, 041777}, {"/tmp/core", 0, 0100755}}, "/tmp",
          "is writable by others"},
      Row{"a folder owned by nobody", {root, usr, {"/usr/lib", 65534, 040755}, core}, "/usr/lib", "is owned by uid 65534, not root"},
      Row{"the file owned by another user", {root, usr, {"/usr/lib", 0, 040755}, {"/usr/lib/core", 1000, 0100555}},
          "/usr/lib/core", "is owned by uid 1000, not root"},
      Row{"a group-writable file", {root, usr, {"/usr/lib", 0, 040755}, {"/usr/lib/core", 0, 0100775}}, "/usr/lib/core",
          "is writable by its group"},
      Row{"an other-writable root", {{"/", 0, 040757}, usr, core}, "/", "is writable by others"},
      Row{"the owner is named before the mode", {root, {"/usr", 1000, 040777}, core}, "/usr", "is owned by uid 1000, not root"},
      Row{"the first failing place from the root down", {root, {"/usr", 0, 040775}, {"/usr/lib", 1000, 040777}, core}, "/usr",
          "is writable by its group"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    const auto found = first_unprotected_mode(row.chain);
    if (row.place == nullptr) {
      EXPECT_FALSE(found.has_value()) << found->place << " " << found->reason;
      continue;
    }
    // Leaves the whole test, not just this row, because the next lines dereference found.
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(found->place, row.place);
    EXPECT_EQ(found->reason, row.reason);
  }
}

}  // namespace
}  // namespace norvale::platform
