#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace norvale::hub {

inline constexpr std::size_t LOG_CAPACITY = 100;

// Adds `text` plus one line feed as the newest entry of the process-wide store, evicting the oldest at
// LOG_CAPACITY. Any thread; takes the LogStore lock (last in the lock order: CoreSlot, then LogStore).
void append_log(std::string_view text);

// The whole store, oldest first, entries joined by one line feed. Any thread; takes the LogStore lock.
std::string read_logs();

}  // namespace norvale::hub
