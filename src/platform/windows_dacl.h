#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/core_protection.h"

namespace norvale::platform {

// The judgement of Windows security descriptors on the way to the core, over a parsed form of the
// descriptor so that it is a pure function: built on every platform and its tables tested on Linux as
// well; only the Windows build fills it from real descriptors (core_protection_win32.cpp).

// One entry of a DACL as the system stores it: the ACE type and flags bytes, the access mask as written
// (generic rights not yet mapped) and the trustee as a string SID ("S-1-5-18").
struct AceEntry {
  std::uint8_t type = 0;
  std::uint8_t flags = 0;
  std::uint32_t mask = 0;
  std::string sid;
};

// The owner and DACL of one object, or why they could not be read.
struct ObjectSecurity {
  std::uint32_t read_error = 0;  // the Win32 code of the failed read; 0 when read
  std::string owner;             // string SID; empty when the descriptor has none
  bool has_dacl = false;         // false: a NULL DACL (or none at all), which grants everyone everything
  std::vector<AceEntry> dacl;
};

// What the object is to the core, which decides the rights that could change what a start runs.
enum class ObjectRole {
  // The core's file: writing or appending data, writing attributes or extended attributes, DELETE,
  // WRITE_DAC, WRITE_OWNER.
  File,
  // The folder that holds it: adding a file (a DLL found before the system's) or a subfolder (a
  // "<core>.exe.local" redirection folder), deleting a child, and the folder's own DELETE (a rename
  // then lets another folder take its name), WRITE_DAC, WRITE_OWNER.
  CoreFolder,
  // Every folder above, up to the volume's root: deleting a child, DELETE, WRITE_DAC, WRITE_OWNER.
  // Adding a file or a subfolder there changes nothing below (users may add subfolders at a drive's
  // root by default).
  FolderAbove,
};

struct SecuredObject {
  std::string path;  // UTF-8, for the refusal text
  ObjectRole role = ObjectRole::File;
  ObjectSecurity security;
};

// The rights of `role` that could change what a start runs, after generic rights are mapped as files
// map them (GENERIC_ALL to FILE_ALL_ACCESS, GENERIC_WRITE to FILE_GENERIC_WRITE, ...).
std::uint32_t changing_rights(ObjectRole role);

// Why `security` lets someone other than an administrator change the object in `role`, completing
// "<path> <reason>", or nullopt when it does not:
// - unread (the object could not be opened, or its descriptor read): "cannot be examined (os error N)";
// - an owner other than SYSTEM (S-1-5-18), Administrators (S-1-5-32-544) or TrustedInstaller: "is owned
//   by <SID>, not by SYSTEM, Administrators or TrustedInstaller" (the owner may always rewrite the DACL);
// - a NULL DACL: "has no access control list, so everyone may change it";
// - an allow entry (any allow type: plain, object, callback) that applies to the object itself (not
//   INHERIT_ONLY_ACE) and grants any of changing_rights(role) to another SID: "lets <SID> change it
//   (access mask 0x<mask as written, 8 hex digits>)". OWNER RIGHTS (S-1-3-4) counts as trusted, since
//   the owner already has to be. Deny entries are not credited: the order in which they would meet an
//   allow entry depends on the caller's groups, and refusing does no harm where an administrator set up
//   the folders. Pure; any thread.
std::optional<std::string> unprotected_reason(const ObjectSecurity& security, ObjectRole role);

// The first object of `chain` (the core's file first, then its folder, then each folder above) for which
// unprotected_reason has a reason. Pure; any thread.
std::optional<UnprotectedPlace> first_unprotected_object(std::span<const SecuredObject> chain);

}  // namespace norvale::platform
