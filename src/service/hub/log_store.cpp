#include "service/hub/log_store.h"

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
  std::string* place = nullptr;
  if (entries_.size() < LOG_CAPACITY) {
    place = &entries_.emplace_back();
  } else {
    place = &entries_[oldest_];
    oldest_ = (oldest_ + 1) % LOG_CAPACITY;
  }
  // assign() keeps the evicted entry's buffer when the new text fits in it.
  place->assign(text);
  place->push_back('\n');
}

std::string LogStore::read() const {
  const std::lock_guard lock(mutex_);
  std::size_t total = entries_.empty() ? 0 : entries_.size() - 1;
  for (const std::string& entry : entries_) total += entry.size();
  std::string text;
  text.reserve(total);
  for (std::size_t i = 0; i < entries_.size(); ++i) {
    if (i != 0) text.push_back('\n');
    text += entries_[(oldest_ + i) % entries_.size()];
  }
  return text;
}

LogStore& log_store() {
  // Never destroyed: capture threads are detached and may still append while the process exits.
  static LogStore* const store = new LogStore();
  return *store;
}

void append_log(std::string_view text) { log_store().append(text); }

std::string read_logs() { return log_store().read(); }

}  // namespace norvale::hub
