#include "platform/memory.h"

namespace norvale::platform {

// The C runtime allocates from the process heap, which maps very large blocks on their own and
// releases them when they are freed, and decommits large free ranges of its segments by itself; the
// runtime offers no setting of the kind glibc has.
void return_freed_memory_to_system() noexcept {}

void release_free_memory() noexcept {}

}  // namespace norvale::platform
