#include "platform/core_protection.h"

#include <windows.h>
#include <aclapi.h>
#include <sddl.h>
#include <winternl.h>

#include <vector>

#include "platform/core_protection_win32.h"
#include "platform/final_path_win32.h"
#include "platform/result.h"
#include "platform/wide_win32.h"
#include "platform/windows_dacl.h"
#include "platform/windows_path.h"

namespace norvale::platform {
namespace {

// From the driver kit's headers (ntifs.h, wdm.h), which mingw-w64 keeps apart from windows.h.
struct DeviceInformation {
  ULONG device_type;
  ULONG characteristics;
};
constexpr ULONG FILE_REMOTE_DEVICE_FLAG = 0x00000010;
constexpr auto FILE_FS_DEVICE_INFORMATION_CLASS = static_cast<FS_INFORMATION_CLASS>(4);  // FileFsDeviceInformation

std::string sid_text(PSID sid) {
  LPWSTR text = nullptr;
  if (sid == nullptr || !IsValidSid(sid) || !ConvertSidToStringSidW(sid, &text)) return "(unreadable)";
  auto utf8 = to_utf8(text);
  LocalFree(text);
  return utf8.value_or("(unreadable)");
}

// Where the trustee of an allow entry sits: right after the mask for the plain and callback types,
// after the object type GUIDs that the flags announce for the object types.
PSID ace_sid(const ACE_HEADER* header) {
  switch (header->AceType) {
    case ACCESS_ALLOWED_ACE_TYPE:
    case ACCESS_ALLOWED_CALLBACK_ACE_TYPE:
      return const_cast<DWORD*>(&reinterpret_cast<const ACCESS_ALLOWED_ACE*>(header)->SidStart);
    case ACCESS_ALLOWED_OBJECT_ACE_TYPE:
    case ACCESS_ALLOWED_CALLBACK_OBJECT_ACE_TYPE: {
      const auto* object = reinterpret_cast<const ACCESS_ALLOWED_OBJECT_ACE*>(header);
      const BYTE* sid = reinterpret_cast<const BYTE*>(&object->ObjectType);
      if ((object->Flags & ACE_OBJECT_TYPE_PRESENT) != 0) sid += sizeof(GUID);
      if ((object->Flags & ACE_INHERITED_OBJECT_TYPE_PRESENT) != 0) sid += sizeof(GUID);
      return const_cast<BYTE*>(sid);
    }
    default:
      return nullptr;  // a compound entry, or a type that grants nothing
  }
}

// The mask of every entry type this layer reads sits right after the header.
DWORD ace_mask(const ACE_HEADER* header) { return reinterpret_cast<const ACCESS_ALLOWED_ACE*>(header)->Mask; }

ObjectSecurity security_of_handle(HANDLE object) {
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  const DWORD status = GetSecurityInfo(object, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                                       nullptr, nullptr, nullptr, nullptr, &descriptor);
  if (status != ERROR_SUCCESS) return ObjectSecurity{status, "", false, {}};
  ObjectSecurity security = object_security_from_descriptor(descriptor);
  LocalFree(descriptor);
  return security;
}


std::string display(std::wstring_view final_path) {
  return to_utf8(launch_name_from_final_path(final_path)).value_or("(a name that is not valid UTF-16)");
}

UnprotectedPlace unexaminable(std::string place, const char* call, DWORD code) {
  return UnprotectedPlace{std::move(place), std::string("cannot be examined (") + call + ": os error " +
                                                std::to_string(code) + ")"};
}

}  // namespace

ObjectSecurity object_security_from_descriptor(PSECURITY_DESCRIPTOR descriptor) {
  ObjectSecurity security;
  PSID owner = nullptr;
  BOOL defaulted = FALSE;
  BOOL present = FALSE;
  PACL dacl = nullptr;
  if (!GetSecurityDescriptorOwner(descriptor, &owner, &defaulted) ||
      !GetSecurityDescriptorDacl(descriptor, &present, &dacl, &defaulted)) {
    security.read_error = GetLastError();
    if (security.read_error == 0) security.read_error = ERROR_INVALID_SECURITY_DESCR;
    return security;
  }
  if (owner != nullptr) security.owner = sid_text(owner);
  security.has_dacl = present && dacl != nullptr;
  if (!security.has_dacl) return security;
  for (DWORD i = 0; i < dacl->AceCount; ++i) {
    void* entry = nullptr;
    if (!GetAce(dacl, i, &entry)) {
      security.read_error = GetLastError();
      return security;
    }
    const auto* header = static_cast<const ACE_HEADER*>(entry);
    AceEntry ace;
    ace.type = header->AceType;
    ace.flags = header->AceFlags;
    ace.mask = ace_mask(header);
    ace.sid = sid_text(ace_sid(header));
    security.dacl.push_back(std::move(ace));
  }
  return security;
}

std::optional<UnprotectedPlace> find_unprotected_place(NativeHandle file) {
  const HANDLE handle = reinterpret_cast<HANDLE>(file);
  auto path = final_path_name(handle, FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
  if (!path) return unexaminable("(the opened core)", path.error().call, path.error().code);

  // A redirector's volume answers for the server's idea of its security, and whoever controls the
  // server controls the file whatever its descriptor says.
  IO_STATUS_BLOCK io{};
  DeviceInformation device{};
  const NTSTATUS status = NtQueryVolumeInformationFile(handle, &io, &device, sizeof device, FILE_FS_DEVICE_INFORMATION_CLASS);
  if (status < 0) return unexaminable(display(*path), "NtQueryVolumeInformationFile", RtlNtStatusToDosError(status));
  // "\\?\UNC\" is what a share's file is called when the redirector does not say it is remote.
  if ((device.characteristics & FILE_REMOTE_DEVICE_FLAG) != 0 || path->starts_with(L"\\\\?\\UNC\\")) {
    return UnprotectedPlace{display(*path), "is on a remote volume"};
  }
  // Only "\\?\X:\..." goes on: the folders are walked up to the drive's root.
  constexpr std::size_t ROOT_LENGTH = 7;  // "\\?\X:\"
  if (path->size() <= ROOT_LENGTH || !path->starts_with(L"\\\\?\\") || (*path)[5] != L':' || (*path)[6] != L'\\') {
    return UnprotectedPlace{display(*path), "is not on a drive the service can examine"};
  }

  std::vector<SecuredObject> chain;
  chain.push_back(SecuredObject{display(*path), ObjectRole::File, security_of_handle(handle)});
  std::wstring folder = *path;
  for (;;) {
    const std::size_t slash = folder.find_last_of(L'\\');
    // The root keeps its separator ("\\?\C:\"); any other folder loses it.
    folder.resize(slash + 1 <= ROOT_LENGTH ? ROOT_LENGTH : slash);
    const ObjectRole role = chain.size() == 1 ? ObjectRole::CoreFolder : ObjectRole::FolderAbove;
    // READ_CONTROL alone, sharing everything: the folder is looked at, never kept from anyone. The name
    // itself is judged, not what a link that appeared there since would lead to.
    const HANDLE opened = CreateFileW(folder.c_str(), READ_CONTROL, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                      nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT,
                                      nullptr);
    if (opened == INVALID_HANDLE_VALUE) {
      chain.push_back(SecuredObject{display(folder), role, ObjectSecurity{GetLastError(), "", false, {}}});
    } else {
      chain.push_back(SecuredObject{display(folder), role, security_of_handle(opened)});
      CloseHandle(opened);
    }
    if (folder.size() == ROOT_LENGTH) break;
  }
  return first_unprotected_object(chain);
}

}  // namespace norvale::platform
