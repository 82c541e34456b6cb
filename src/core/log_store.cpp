#include "core/log_store.h"

#include "core/utf8_lossy.h"

namespace norvale::hub {

LogStore::LogStore() { entries_.reserve(LOG_CAPACITY); }

void LogStore::append(std::string_view text) {
  const std::lock_guard lock(mutex_);
  append_locked(text);
}

void LogStore::append_all(std::span<const std::string_view> texts) {
  if (texts.size() > LOG_CAPACITY) texts = texts.last(LOG_CAPACITY);
  const std::lock_guard lock(mutex_);
  for (const std::string_view text : texts) append_locked(text);
}

void LogStore::append_locked(std::string_view text) {
  joined_.reset();
  while (text.size() > LOG_ENTRY_MAX) {
    const std::size_t cut = utf8_cut(text, LOG_ENTRY_MAX);
    append_entry_locked(text.substr(0, cut));
    text.remove_prefix(cut);
  }
  append_entry_locked(text);
}

void LogStore::append_entry_locked(std::string_view text) {
  std::string* place = nullptr;
  if (entries_.size() < LOG_CAPACITY) {
    place = &entries_.emplace_back();
  } else {
    place = &entries_[oldest_];
    oldest_ = (oldest_ + 1) % LOG_CAPACITY;
  }
  const std::size_t needed = text.size() + 1;
  // Reusing the evicted entry's buffer saves an allocation per line in a full store; a buffer much
  // larger than the new entry goes back instead of being kept for as long as the place is.
  if (place->capacity() > 2 * needed + 64) std::string().swap(*place);
  place->reserve(needed);
  place->assign(text);
  place->push_back('\n');
}

LogText LogStore::read() const {
  const std::lock_guard lock(mutex_);
  if (joined_) return joined_;
  std::size_t total = entries_.empty() ? 0 : entries_.size() - 1;
  for (const std::string& entry : entries_) total += entry.size();
  auto text = std::make_shared<std::string>();
  text->reserve(total);
  for (std::size_t i = 0; i < entries_.size(); ++i) {
    if (i != 0) text->push_back('\n');
    *text += entries_[(oldest_ + i) % entries_.size()];
  }
  joined_ = std::move(text);
  return joined_;
}

std::size_t LogStore::held_bytes() const {
  const std::lock_guard lock(mutex_);
  std::size_t total = 0;
  for (const std::string& entry : entries_) total += entry.capacity();
  return total;
}

LogStore& log_store() {
  // Never destroyed: capture threads are detached and may still append while the process exits.
  static LogStore* const store = new LogStore();
  return *store;
}

void append_log(std::string_view text) { log_store().append(text); }

LogText read_logs() { return log_store().read(); }

}  // namespace norvale::hub
