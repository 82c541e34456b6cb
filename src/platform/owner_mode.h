#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "platform/core_protection.h"

namespace norvale::platform {

// One file or folder on the way to the core, as POSIX stat reports it. Pure data, so the judgement
// below is built and tested on every platform; only the POSIX build walks a real path with it.
struct OwnerMode {
  std::string path;
  std::uint32_t uid = 0;
  std::uint32_t mode = 0;  // st_mode; only the permission bits are judged
};

// The first entry of `chain` (ordered from "/" down to the core's file) that someone other than root
// could change: owned by another user ("is owned by uid N, not root"), or writable by others ("is writable by
// others") or by its group ("is writable by its group"), judged in that order. A sticky world-writable folder such as
// /tmp counts as writable by others: anyone may add to it, and the owner of a name in it may replace
// it. nullopt when every entry is root's and writable by root alone. Pure; any thread.
std::optional<UnprotectedPlace> first_unprotected_mode(std::span<const OwnerMode> chain);

}  // namespace norvale::platform
