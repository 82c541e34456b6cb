#include "platform/core_protection.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "platform/file.h"
#include "posix_test_support.h"

namespace norvale::platform {
namespace {

// The system's own programs sit in a chain that root alone can change on any sane installation.
constexpr const char* SYSTEM_PROGRAM = "/usr/bin/env";

std::optional<UnprotectedPlace> judge(const std::string& path) {
  auto file = open_for_verification(path);
  EXPECT_TRUE(file.ok()) << path;
  if (!file) return UnprotectedPlace{path, "did not open"};
  return find_unprotected_place(file->get());
}

TEST(FindUnprotectedPlace, AcceptsARootOwnedChain) {
  const auto found = judge(SYSTEM_PROGRAM);
  EXPECT_FALSE(found.has_value()) << found->place << " " << found->reason;
}

TEST(FindUnprotectedPlace, NamesTheTemporaryFolderForAFileBelowIt) {
  const test::TempDir dir;  // under /tmp (or $TMPDIR), which anyone may add to
  const std::string core = dir.file("core", "#!/bin/sh\n", 0755);
  const auto found = judge(core);
  ASSERT_TRUE(found.has_value());
  // The first place from the root down that is not root's alone: the temporary folder itself (or the
  // TempDir, should the tests not run as root).
  const std::filesystem::path place(found->place);
  EXPECT_TRUE(place == std::filesystem::temp_directory_path() || place == dir.path()) << found->place;
  EXPECT_TRUE(found->reason == "is writable by others" || found->reason.starts_with("is owned by uid")) << found->reason;
}

TEST(FindUnprotectedPlace, JudgesASymbolicLinkByWhereItLeads) {
  const test::TempDir dir;
  const std::string link = (dir.path() / "link").string();
  ASSERT_EQ(::symlink(SYSTEM_PROGRAM, link.c_str()), 0);
  const auto found = judge(link);
  EXPECT_FALSE(found.has_value()) << found->place << " " << found->reason;
}

TEST(FindUnprotectedPlace, RefusesAFileWhosePathNoLongerNamesIt) {
  const test::TempDir dir;
  const std::string core = dir.file("core", "#!/bin/sh\n", 0755);
  auto file = open_for_verification(core);
  ASSERT_TRUE(file.ok());
  ASSERT_EQ(::unlink(core.c_str()), 0);
  const auto found = find_unprotected_place(file->get());
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->reason, "no longer names the file that was opened");
  EXPECT_TRUE(found->place.starts_with(core)) << found->place;
}

}  // namespace
}  // namespace norvale::platform
