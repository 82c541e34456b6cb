/*
 * Judges owners and access lists written as SDDL strings, which the fixture's parser turns into
 * ObjectSecurity values, so no real file or system call is involved here. The first test judges
 * each row of the shared table alone, the second a whole path from the file up to the drive's
 * root.
 */
#include "platform/windows_dacl.h"

#include <gtest/gtest.h>

#include "platform/sddl_fixture.h"
#include "platform/windows_dacl_cases.h"

namespace norvale::platform {
namespace {

// An empty string in the table stands for a descriptor that could not be read, so only its error
// code is filled in. A string the parser rejects fails the test here, and the default value merely
// lets the loop go on to the next row.
ObjectSecurity security_of(const test::DaclCase& row) {
  if (row.sddl.empty()) return ObjectSecurity{row.read_error, "", false, {}};
  auto parsed = test::parse_sddl(row.sddl);
  EXPECT_TRUE(parsed.has_value()) << "outside the fixture's SDDL subset: " << row.sddl;
  return parsed.value_or(ObjectSecurity{});
}

TEST(WindowsDacl, JudgesEachObjectByItsRole) {
  for (const test::DaclCase& row : test::DACL_CASES) {
    SCOPED_TRACE(row.label);
    const auto reason = unprotected_reason(security_of(row), row.role);
    if (row.reason.empty()) {
      EXPECT_EQ(reason, std::nullopt);
    } else {
      EXPECT_EQ(reason, std::optional<std::string>(row.reason));
    }
  }
}

TEST(WindowsDacl, NamesTheFirstObjectOnTheWayUp) {
  const auto secured = [](const char* path, ObjectRole role, std::string_view sddl) {
    // On an unparsable string value() throws and ends the test, so a mistyped descriptor is never
    // judged.
    return SecuredObject{path, role, test::parse_sddl(sddl).value()};
  };
  // Both middle folders grant delete child (0x40) and would be refused, so the expected answer
  // depends on the order: the file passes, and the search stops at its own folder before reaching
  // Program Files.
  const std::vector chain{
      secured("C:\\Program Files\\App\\core.exe", ObjectRole::File, test::INSTALLED_FILE),
      secured("C:\\Program Files\\App", ObjectRole::CoreFolder, "O:SYD:(A;;FA;;;SY)(A;;0x40;;;BU)"),
      secured("C:\\Program Files", ObjectRole::FolderAbove, "O:SYD:(A;;FA;;;SY)(A;;0x40;;;AU)"),
      secured("C:\\", ObjectRole::FolderAbove, test::DRIVE_ROOT),
  };
  const auto place = first_unprotected_object(chain);
  ASSERT_TRUE(place.has_value());
  EXPECT_EQ(place->place, "C:\\Program Files\\App");
  EXPECT_EQ(place->reason, "lets S-1-5-32-545 change it (access mask 0x00000040)");

  // The drive's root still lets Authenticated Users add subfolders (0x4), which is accepted for a
  // folder above.
  const std::vector protected_chain{chain[0], secured("C:\\Program Files\\App", ObjectRole::CoreFolder, test::PROGRAM_FILES),
                                    secured("C:\\Program Files", ObjectRole::FolderAbove, test::PROGRAM_FILES), chain[3]};
  EXPECT_FALSE(first_unprotected_object(protected_chain).has_value());
}

}  // namespace
}  // namespace norvale::platform
