#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace norvale::hub {

inline constexpr std::size_t LOG_CAPACITY = 100;

// The most text one entry holds, its line feed not counted. A longer text is stored as consecutive
// entries of at most this many bytes, cut between UTF-8 characters (utf8_cut), so nothing is lost and
// the whole store stays below LOG_CAPACITY * (LOG_ENTRY_MAX + 2) bytes, about 6.5 MiB.
inline constexpr std::size_t LOG_ENTRY_MAX = 64 * 1024;

// The joined text of the store at one moment, shared by every reader until the store changes.
using LogText = std::shared_ptr<const std::string>;

// The last LOG_CAPACITY entries: lines of the cores' standard error and launch failure texts, each
// stored with one line feed appended. The places are reserved once; at the limit the newest entry
// takes the place of the oldest. It reuses the evicted string's storage only when that is not much
// larger than the new entry needs; otherwise the storage goes back, so a store that once held long
// entries does not keep their memory once they are gone.
//
// Readers get the joined text as one immutable LogText, built on the first read after a change and
// then handed to every reader until the next change, so N readers of an unchanged store cost one copy,
// not N.
//
// Thread-safe: one lock guards every operation for its whole run. It is last in the lock order
// (CoreSlot, then LogStore); no other lock is taken while it is held.
class LogStore {
 public:
  LogStore();

  // Adds `text` plus one line feed as the newest entry, evicting the oldest at LOG_CAPACITY; a text
  // longer than LOG_ENTRY_MAX becomes several consecutive entries.
  void append(std::string_view text);

  // Adds every text in order, as append() does one by one, but under one hold of the lock: no reader
  // sees a state in between. So the texts that the later ones of the same call would evict at once
  // are never written in the first place.
  void append_all(std::span<const std::string_view> texts);

  // All entries, oldest first, with one line feed between each two (so an empty line separates them,
  // since each already ends with one). The empty text when the store is empty. Leaves the store as it
  // was. Never null.
  LogText read() const;

  // The address of the places, for checking that they are never reallocated.
  const std::string* places() const { return entries_.data(); }

  // The bytes the entries' buffers hold (their capacities), for checking that evicted storage goes
  // back. Takes the lock.
  std::size_t held_bytes() const;

 private:
  void append_locked(std::string_view text);
  void append_entry_locked(std::string_view text);

  mutable std::mutex mutex_;
  std::vector<std::string> entries_;  // a ring once full; `oldest_` is its start
  std::size_t oldest_ = 0;
  mutable LogText joined_;  // the text of read(); null after a change until the next read
};

// The process-wide store, created on first use (exactly once, also when threads arrive together).
LogStore& log_store();

// log_store().append(text): called by the capture threads for each line and by start_core for a
// launch failure text. Any thread.
void append_log(std::string_view text);

// log_store().read(): the body of the logs reply. Any thread.
LogText read_logs();

}  // namespace norvale::hub
