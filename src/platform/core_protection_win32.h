#pragma once

// The Windows side of core_protection.h that tests reach as well (Windows build only).

#include <windows.h>

#include "platform/windows_dacl.h"

namespace norvale::platform {

// The owner and DACL of a self-relative or absolute security descriptor, in the parsed form that
// windows_dacl.h judges. An ACE whose trustee cannot be read or rendered is kept with the SID text
// "(unreadable)", which no administrator has. `read_error` is set when the descriptor itself cannot be
// read. Any thread may call.
ObjectSecurity object_security_from_descriptor(PSECURITY_DESCRIPTOR descriptor);

}  // namespace norvale::platform
