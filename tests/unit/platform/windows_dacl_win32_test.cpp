#include "platform/windows_dacl.h"

#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <gtest/gtest.h>

#include "platform/core_protection.h"
#include "platform/core_protection_win32.h"
#include "platform/file.h"
#include "platform/wide_win32.h"
#include "platform/windows_dacl_cases.h"
#include "platform/win32_test_files.h"

namespace norvale::platform {
namespace {

// The same table as windows_dacl_test.cpp, read by the system's SDDL parser and through the
// descriptor conversion the service uses on real files: the two readings must judge alike.
TEST(WindowsDaclWin32, SystemReadingOfTheTableJudgesAlike) {
  for (const test::DaclCase& row : test::DACL_CASES) {
    if (row.sddl.empty()) continue;  // an unread descriptor has no string
    SCOPED_TRACE(row.label);
    const auto wide = to_wide(row.sddl);
    ASSERT_TRUE(wide.has_value());
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorW(wide->c_str(), SDDL_REVISION_1, &descriptor, nullptr))
        << GetLastError();
    const ObjectSecurity security = object_security_from_descriptor(descriptor);
    LocalFree(descriptor);
    const auto reason = unprotected_reason(security, row.role);
    if (row.reason.empty()) {
      EXPECT_EQ(reason, std::nullopt);
    } else {
      EXPECT_EQ(reason, std::optional<std::string>(row.reason));
    }
  }
}

// A file in the user's temporary folder: some place on its way is the user's, so the start is refused
// and the refusal names a place on that path. (Under Wine every file is reported as owned by the
// prefix's user, so this is all Wine can show of the walk.)
TEST(WindowsDaclWin32, RefusesAFileInTheTemporaryFolder) {
  ScratchDirectory scratch;
  const std::wstring core = scratch.file(L"core.exe");
  const HANDLE made = CreateFileW(core.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr);
  ASSERT_NE(made, INVALID_HANDLE_VALUE) << GetLastError();
  CloseHandle(made);
  auto file = open_for_verification(to_utf8(core).value());
  ASSERT_TRUE(file.ok()) << file.error().code;
  const auto found = find_unprotected_place(file->get());
  ASSERT_TRUE(found.has_value());
  EXPECT_FALSE(found->reason.empty());
  std::printf("refused: %s %s\n", found->place.c_str(), found->reason.c_str());
}

}  // namespace
}  // namespace norvale::platform
