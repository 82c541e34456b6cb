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
    // An unread descriptor has no string. Wine reads "D:NO_ACCESS_CONTROL" as an empty DACL where
    // Windows makes a NULL one, so the NULL DACL is built by hand below instead.
    if (row.sddl.empty() || row.sddl.find("NO_ACCESS_CONTROL") != std::string_view::npos) continue;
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

TEST(WindowsDaclWin32, ReadsANullDaclAsOpenToEveryone) {
  SECURITY_DESCRIPTOR descriptor{};
  ASSERT_TRUE(InitializeSecurityDescriptor(&descriptor, SECURITY_DESCRIPTOR_REVISION));
  PSID administrators = nullptr;
  SID_IDENTIFIER_AUTHORITY nt_authority = SECURITY_NT_AUTHORITY;
  ASSERT_TRUE(AllocateAndInitializeSid(&nt_authority, 2, SECURITY_BUILTIN_DOMAIN_RID, DOMAIN_ALIAS_RID_ADMINS, 0, 0, 0, 0,
                                       0, 0, &administrators));
  ASSERT_TRUE(SetSecurityDescriptorOwner(&descriptor, administrators, FALSE));
  ASSERT_TRUE(SetSecurityDescriptorDacl(&descriptor, TRUE, nullptr, FALSE));
  const ObjectSecurity security = object_security_from_descriptor(&descriptor);
  FreeSid(administrators);
  EXPECT_EQ(security.owner, "S-1-5-32-544");
  EXPECT_FALSE(security.has_dacl);
  EXPECT_EQ(unprotected_reason(security, ObjectRole::File),
            std::optional<std::string>("has no access control list, so everyone may change it"));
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

// The file's own descriptor is read through the handle: once it is an administrators' file, the first
// place named is its folder. Setting the owner needs administrators' rights on Windows; Wine keeps the
// descriptor nowhere (see the skip below).
TEST(WindowsDaclWin32, NamesTheFolderOnceTheFileIsProtected) {
  ScratchDirectory scratch;
  const std::wstring core = scratch.file(L"core.exe");
  const HANDLE made = CreateFileW(core.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr);
  ASSERT_NE(made, INVALID_HANDLE_VALUE) << GetLastError();
  CloseHandle(made);
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorW(L"O:BAD:P(A;;FA;;;SY)(A;;FA;;;BA)", SDDL_REVISION_1,
                                                                   &descriptor, nullptr));
  PSID owner = nullptr;
  PACL dacl = nullptr;
  BOOL present = FALSE;
  BOOL defaulted = FALSE;
  GetSecurityDescriptorOwner(descriptor, &owner, &defaulted);
  GetSecurityDescriptorDacl(descriptor, &present, &dacl, &defaulted);
  const DWORD set = SetNamedSecurityInfoW(const_cast<wchar_t*>(core.c_str()), SE_FILE_OBJECT,
                                          OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION |
                                              PROTECTED_DACL_SECURITY_INFORMATION,
                                          owner, nullptr, dacl, nullptr);
  LocalFree(descriptor);
  if (set != ERROR_SUCCESS) GTEST_SKIP() << "cannot give the file to Administrators here: " << set;

  auto file = open_for_verification(to_utf8(core).value());
  ASSERT_TRUE(file.ok()) << file.error().code;
  PSECURITY_DESCRIPTOR kept = nullptr;
  ASSERT_EQ(GetSecurityInfo(reinterpret_cast<HANDLE>(file->get()), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, nullptr,
                            nullptr, nullptr, nullptr, &kept),
            static_cast<DWORD>(ERROR_SUCCESS));
  const std::string kept_owner = object_security_from_descriptor(kept).owner;
  LocalFree(kept);
  // Wine accepts the change but keeps no owner: it makes up a file's descriptor from the Unix owner and
  // mode, with the prefix's user as owner, so every file there is a user's.
  if (kept_owner != "S-1-5-32-544") GTEST_SKIP() << "the file system kept no owner (Wine); it reports " << kept_owner;
  const auto found = find_unprotected_place(file->get());
  ASSERT_TRUE(found.has_value());
  wchar_t folder[MAX_PATH * 4];
  ASSERT_GT(GetLongPathNameW(scratch.path().c_str(), folder, MAX_PATH * 4), 0u);
  EXPECT_EQ(CompareStringOrdinal(to_wide(found->place).value().c_str(), -1, folder, -1, TRUE), CSTR_EQUAL)
      << found->place << " " << found->reason;
  std::printf("refused: %s %s\n", found->place.c_str(), found->reason.c_str());
}

}  // namespace
}  // namespace norvale::platform
