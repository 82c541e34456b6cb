/*
 * Decides from an object's parsed owner and DACL whether someone other than an administrator could
 * change it. Each object of a chain is checked for a read error, then its owner, then a missing
 * DACL, then its entries, and the first finding becomes the text of the reason. An entry counts
 * when its mask, mapped to file rights, overlaps the rights that matter for the object's role.
 * Nothing is kept between calls.
 */
#include "platform/windows_dacl.h"

#include <array>
#include <cstdio>
#include <string_view>

namespace norvale::platform {
namespace {

// The access-mask bits (winnt.h), spelled out so that the judgement builds without windows.h.
constexpr std::uint32_t FILE_WRITE_DATA = 0x0002;  // FILE_ADD_FILE on a folder
constexpr std::uint32_t FILE_APPEND_DATA = 0x0004;  // FILE_ADD_SUBDIRECTORY on a folder
constexpr std::uint32_t FILE_WRITE_EA = 0x0010;
constexpr std::uint32_t FILE_DELETE_CHILD = 0x0040;
constexpr std::uint32_t FILE_WRITE_ATTRIBUTES = 0x0100;
constexpr std::uint32_t DELETE_RIGHT = 0x00010000;
constexpr std::uint32_t WRITE_DAC = 0x00040000;
constexpr std::uint32_t WRITE_OWNER = 0x00080000;
constexpr std::uint32_t GENERIC_ALL = 0x10000000;
constexpr std::uint32_t GENERIC_EXECUTE = 0x20000000;
constexpr std::uint32_t GENERIC_WRITE = 0x40000000;
constexpr std::uint32_t GENERIC_READ = 0x80000000;
// The file object's generic mapping.
constexpr std::uint32_t FILE_ALL_ACCESS = 0x001F01FF;
constexpr std::uint32_t FILE_GENERIC_WRITE = 0x00120116;
constexpr std::uint32_t FILE_GENERIC_READ = 0x00120089;
constexpr std::uint32_t FILE_GENERIC_EXECUTE = 0x001200A0;

constexpr std::uint8_t INHERIT_ONLY_ACE = 0x08;

bool is_allow_type(std::uint8_t type) {
  // ACCESS_ALLOWED_ACE_TYPE, ACCESS_ALLOWED_COMPOUND_ACE_TYPE, ACCESS_ALLOWED_OBJECT_ACE_TYPE,
  // ACCESS_ALLOWED_CALLBACK_ACE_TYPE, ACCESS_ALLOWED_CALLBACK_OBJECT_ACE_TYPE.
  return type == 0x0 || type == 0x4 || type == 0x5 || type == 0x9 || type == 0xB;
}

constexpr std::string_view SYSTEM = "S-1-5-18";
constexpr std::string_view ADMINISTRATORS = "S-1-5-32-544";
constexpr std::string_view TRUSTED_INSTALLER = "S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464";
constexpr std::string_view OWNER_RIGHTS = "S-1-3-4";

bool is_administrator(std::string_view sid) {
  return sid == SYSTEM || sid == ADMINISTRATORS || sid == TRUSTED_INSTALLER;
}

// Generic bits must be replaced before the comparison, because changing_rights holds only specific
// rights: GENERIC_WRITE (0x40000000) becomes 0x00120116, which includes FILE_WRITE_DATA (0x0002);
// unmapped, it would match nothing.
std::uint32_t map_generic(std::uint32_t mask) {
  std::uint32_t mapped = mask & ~(GENERIC_ALL | GENERIC_EXECUTE | GENERIC_WRITE | GENERIC_READ);
  if ((mask & GENERIC_ALL) != 0) mapped |= FILE_ALL_ACCESS;
  if ((mask & GENERIC_WRITE) != 0) mapped |= FILE_GENERIC_WRITE;
  if ((mask & GENERIC_READ) != 0) mapped |= FILE_GENERIC_READ;
  if ((mask & GENERIC_EXECUTE) != 0) mapped |= FILE_GENERIC_EXECUTE;
  return mapped;
}

}  // namespace

std::uint32_t changing_rights(ObjectRole role) {
  constexpr std::uint32_t OWN = DELETE_RIGHT | WRITE_DAC | WRITE_OWNER;
  switch (role) {
    case ObjectRole::File:
      return OWN | FILE_WRITE_DATA | FILE_APPEND_DATA | FILE_WRITE_EA | FILE_WRITE_ATTRIBUTES;
    case ObjectRole::CoreFolder:
      return OWN | FILE_WRITE_DATA | FILE_APPEND_DATA | FILE_DELETE_CHILD;
    case ObjectRole::FolderAbove:
      return OWN | FILE_DELETE_CHILD;
  }
  // Reached only by a value outside the enumerators, which then gets the widest set of rights.
  return FILE_ALL_ACCESS;
}

std::optional<std::string> unprotected_reason(const ObjectSecurity& security, ObjectRole role) {
  // This comes first because the other fields mean nothing after a failed read: a default empty
  // owner would be reported as "no one".
  if (security.read_error != 0) {
    return "cannot be examined (os error " + std::to_string(security.read_error) + ")";
  }
  if (!is_administrator(security.owner)) {
    const std::string owner = security.owner.empty() ? std::string("no one") : security.owner;
    return "is owned by " + owner + ", not by SYSTEM, Administrators or TrustedInstaller";
  }
  // A DACL that is present but empty grants nothing, so it passes the loop below without a
  // finding.
  if (!security.has_dacl) return std::string("has no access control list, so everyone may change it");
  const std::uint32_t changing = changing_rights(role);
  for (const AceEntry& ace : security.dacl) {
    if (!is_allow_type(ace.type) || (ace.flags & INHERIT_ONLY_ACE) != 0) continue;
    if (is_administrator(ace.sid) || ace.sid == OWNER_RIGHTS) continue;
    // The role decides the outcome: GENERIC_WRITE maps to 0x00120116, which overlaps the
    // CoreFolder rights in 0x0006 but shares no bit with those of FolderAbove.
    if ((map_generic(ace.mask) & changing) == 0) continue;
    // Room for "0x", eight digits and the terminating NUL.
    std::array<char, 11> mask{};
    std::snprintf(mask.data(), mask.size(), "0x%08X", static_cast<unsigned>(ace.mask));
    return "lets " + ace.sid + " change it (access mask " + mask.data() + ")";
  }
  return std::nullopt;
}

// Stops at the first finding, so the chain's order decides which object is reported; an empty
// chain gives nullopt.
std::optional<UnprotectedPlace> first_unprotected_object(std::span<const SecuredObject> chain) {
  for (const SecuredObject& object : chain) {
    if (auto reason = unprotected_reason(object.security, object.role)) return UnprotectedPlace{object.path, *reason};
  }
  return std::nullopt;
}

}  // namespace norvale::platform
