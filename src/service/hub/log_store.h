#pragma once

#include <cstddef>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace norvale::hub {

inline constexpr std::size_t LOG_CAPACITY = 100;

// The last LOG_CAPACITY entries: lines of the cores' standard error and launch failure texts, each
// stored with one line feed appended. The places are reserved once; at the limit the newest entry
// takes the place of the oldest and reuses its string's storage, so a full store neither grows nor
// reallocates its places, and an entry allocates only when it is longer than the one it replaces.
//
// Thread-safe: one lock guards every operation for its whole run. It is last in the lock order
// (CoreSlot, then LogStore); no other lock is taken while it is held.
class LogStore {
 public:
  LogStore();

  // Adds `text` plus one line feed as the newest entry, evicting the oldest at LOG_CAPACITY.
  void append(std::string_view text);

  // Adds every text in order, as append() does one by one, but under one hold of the lock: no reader
  // sees a state in between. So the texts that the later ones of the same call would evict at once
  // are never written in the first place.
  void append_all(std::span<const std::string_view> texts);

  // All entries, oldest first, with one line feed between each two (so an empty line separates them,
  // since each already ends with one). The empty text when the store is empty. Leaves the store as it
  // was.
  std::string read() const;

  // The address of the places, for checking that they are never reallocated.
  const std::string* places() const { return entries_.data(); }

 private:
  void append_locked(std::string_view text);

  mutable std::mutex mutex_;
  std::vector<std::string> entries_;  // a ring once full; `oldest_` is its start
  std::size_t oldest_ = 0;
};

// The process-wide store, created on first use (exactly once, also when threads arrive together).
LogStore& log_store();

// log_store().append(text): called by the capture threads for each line and by start_core for a
// launch failure text. Any thread.
void append_log(std::string_view text);

// log_store().read(): the body of the logs reply. Any thread.
std::string read_logs();

}  // namespace norvale::hub
