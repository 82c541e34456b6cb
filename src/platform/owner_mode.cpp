#include "platform/owner_mode.h"

namespace norvale::platform {
namespace {

// The permission bits, spelled out so that the judgement builds where <sys/stat.h> does not exist.
constexpr std::uint32_t GROUP_WRITE = 0020;
constexpr std::uint32_t OTHERS_WRITE = 0002;

}  // namespace

std::optional<UnprotectedPlace> first_unprotected_mode(std::span<const OwnerMode> chain) {
  for (const OwnerMode& entry : chain) {
    if (entry.uid != 0) return UnprotectedPlace{entry.path, "is owned by uid " + std::to_string(entry.uid) + ", not root"};
    // A POSIX ACL's mask shows in the group bits, so no named user or group can write where these are clear.
    if ((entry.mode & OTHERS_WRITE) != 0) return UnprotectedPlace{entry.path, "is writable by others"};
    if ((entry.mode & GROUP_WRITE) != 0) return UnprotectedPlace{entry.path, "is writable by its group"};
  }
  return std::nullopt;
}

}  // namespace norvale::platform
