#pragma once

// The DACL table, shared by the test of the judgement on every platform (windows_dacl_test.cpp) and the
// Windows test that reads the same strings through the system (windows_dacl_win32_test.cpp).

#include <array>
#include <cstdint>
#include <string_view>

#include "platform/windows_dacl.h"

namespace norvale::test {

struct DaclCase {
  const char* label;
  std::string_view sddl;  // empty: the descriptor could not be read (read_error below)
  platform::ObjectRole role;
  std::string_view reason;  // empty: nobody but an administrator could change the object
  std::uint32_t read_error = 0;
};

inline constexpr std::string_view TRUSTED_INSTALLER_SID = "S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464";

// Program Files as Windows 10 and 11 install it: owned by TrustedInstaller, full control for it,
// modify-less rights for SYSTEM and Administrators on the folder itself, read and execute for Users
// and the app-package groups, and inherit-only entries (CREATOR OWNER's among them) for what is below.
#define NORVALE_TI "S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464"
inline constexpr std::string_view PROGRAM_FILES =
    "O:" NORVALE_TI "G:" NORVALE_TI "D:PAI(A;;FA;;;" NORVALE_TI ")(A;CIIO;GA;;;" NORVALE_TI ")"
    "(A;;0x1301bf;;;SY)(A;OICIIO;GA;;;SY)(A;;0x1301bf;;;BA)(A;OICIIO;GA;;;BA)(A;;0x1200a9;;;BU)"
    "(A;OICIIO;GXGR;;;BU)(A;OICIIO;GA;;;CO)(A;;0x1200a9;;;AC)(A;OICIIO;GXGR;;;AC)";
// A drive's root: Authenticated Users may add subfolders (0x4) and modify what they create there.
inline constexpr std::string_view DRIVE_ROOT =
    "O:SYG:SYD:PAI(A;OICI;FA;;;BA)(A;OICI;FA;;;SY)(A;OICI;0x1200a9;;;BU)(A;OICIIO;SDGXGWGR;;;AU)(A;;0x4;;;AU)";
// What an installer leaves on a file it put under Program Files.
inline constexpr std::string_view INSTALLED_FILE = "O:BAG:SYD:AI(A;ID;FA;;;SY)(A;ID;FA;;;BA)(A;ID;0x1200a9;;;BU)";

using platform::ObjectRole;
inline constexpr std::array DACL_CASES{
    DaclCase{"Program Files, above the core's folder", PROGRAM_FILES, ObjectRole::FolderAbove, ""},
    DaclCase{"Program Files as the core's folder", PROGRAM_FILES, ObjectRole::CoreFolder, ""},
    DaclCase{"a file installed under Program Files", INSTALLED_FILE, ObjectRole::File, ""},
    DaclCase{"a drive's root above: Authenticated Users may add a subfolder", DRIVE_ROOT, ObjectRole::FolderAbove, ""},
    DaclCase{"a drive's root as the core's folder: the subfolder could be a redirection folder", DRIVE_ROOT,
             ObjectRole::CoreFolder, "lets S-1-5-11 change it (access mask 0x00000004)"},
    DaclCase{"CREATOR OWNER inherit-only, full control", "O:SYD:P(A;;FA;;;SY)(A;OICIIO;GA;;;CO)", ObjectRole::CoreFolder, ""},
    DaclCase{"CREATOR OWNER full control on the object itself", "O:SYD:P(A;;FA;;;SY)(A;;FA;;;CO)", ObjectRole::CoreFolder,
             "lets S-1-3-0 change it (access mask 0x001F01FF)"},
    DaclCase{"a user-writable folder (Authenticated Users: modify)", "O:SYD:PAI(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;0x1301bf;;;AU)",
             ObjectRole::CoreFolder, "lets S-1-5-11 change it (access mask 0x001301BF)"},
    DaclCase{"a user-writable folder, inherited on the file", "O:BAD:AI(A;ID;FA;;;SY)(A;ID;0x1301bf;;;AU)", ObjectRole::File,
             "lets S-1-5-11 change it (access mask 0x001301BF)"},
    DaclCase{"a user-owned file", "O:S-1-5-21-1004336348-1177238915-682003330-1001D:(A;;FA;;;SY)(A;;FA;;;BA)", ObjectRole::File,
             "is owned by S-1-5-21-1004336348-1177238915-682003330-1001, not by SYSTEM, Administrators or TrustedInstaller"},
    DaclCase{"a folder owned by Users", "O:BUD:(A;;FA;;;SY)", ObjectRole::FolderAbove,
             "is owned by S-1-5-32-545, not by SYSTEM, Administrators or TrustedInstaller"},
    DaclCase{"a NULL DACL", "O:BAD:NO_ACCESS_CONTROL", ObjectRole::FolderAbove, "has no access control list, so everyone may change it"},
    DaclCase{"an empty DACL: nobody but the owner", "O:BAD:P", ObjectRole::File, ""},
    DaclCase{"generic write for Users on the file", "O:SYD:(A;;FA;;;SY)(A;;GW;;;BU)", ObjectRole::File,
             "lets S-1-5-32-545 change it (access mask 0x40000000)"},
    DaclCase{"generic write for Users above: adding names changes nothing below", "O:SYD:(A;;FA;;;SY)(A;;GW;;;BU)",
             ObjectRole::FolderAbove, ""},
    DaclCase{"generic all for Everyone above", "O:SYD:(A;;GA;;;WD)", ObjectRole::FolderAbove,
             "lets S-1-1-0 change it (access mask 0x10000000)"},
    DaclCase{"delete child for Users above", "O:SYD:(A;;0x40;;;BU)", ObjectRole::FolderAbove,
             "lets S-1-5-32-545 change it (access mask 0x00000040)"},
    DaclCase{"DELETE for Users on the core's folder", "O:SYD:(A;;SD;;;BU)", ObjectRole::CoreFolder,
             "lets S-1-5-32-545 change it (access mask 0x00010000)"},
    DaclCase{"WRITE_DAC for Users on the file", "O:SYD:(A;;WD;;;BU)", ObjectRole::File,
             "lets S-1-5-32-545 change it (access mask 0x00040000)"},
    DaclCase{"WRITE_OWNER for Interactive above", "O:SYD:(A;;WO;;;IU)", ObjectRole::FolderAbove,
             "lets S-1-5-4 change it (access mask 0x00080000)"},
    DaclCase{"write attributes on the file", "O:SYD:(A;;0x100;;;BU)", ObjectRole::File,
             "lets S-1-5-32-545 change it (access mask 0x00000100)"},
    DaclCase{"write attributes on the core's folder changes nothing it holds", "O:SYD:(A;;0x100;;;BU)", ObjectRole::CoreFolder, ""},
    DaclCase{"write extended attributes on the file", "O:SYD:(A;;0x10;;;BU)", ObjectRole::File,
             "lets S-1-5-32-545 change it (access mask 0x00000010)"},
    DaclCase{"a deny entry is not credited", "O:SYD:(D;;FA;;;BU)(A;;FA;;;BU)", ObjectRole::File,
             "lets S-1-5-32-545 change it (access mask 0x001F01FF)"},
    DaclCase{"a deny entry alone grants nothing", "O:SYD:(D;;FA;;;BU)(A;;FA;;;SY)", ObjectRole::File, ""},
    DaclCase{"OWNER RIGHTS full control (the owner is an administrator)", "O:BAD:(A;;FA;;;OW)", ObjectRole::File, ""},
    DaclCase{"TrustedInstaller as owner and trustee", "O:" NORVALE_TI "D:(A;;FA;;;" NORVALE_TI ")", ObjectRole::File, ""},
    DaclCase{"the first entry that fails is named", "O:SYD:(A;;FR;;;BU)(A;;0x2;;;IU)(A;;FA;;;WD)", ObjectRole::File,
             "lets S-1-5-4 change it (access mask 0x00000002)"},
    DaclCase{"an unreadable DACL", "", ObjectRole::FolderAbove, "cannot be examined (os error 5)", 5},
};
#undef NORVALE_TI

}  // namespace norvale::test
