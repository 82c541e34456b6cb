#pragma once

#include <algorithm>
#include <cstddef>
#include <string>
#include <string_view>
#include <deque>

#include "platform/handle.h"
#include "core/log_store.h"
#include "core/utf8_lossy.h"

namespace norvale::hub {

// The size of the capture thread's read buffer; lines longer than this are assembled from reads.
inline constexpr std::size_t CAPTURE_BUFFER_SIZE = 8192;

// Cuts a byte stream into lines as it arrives in arbitrary pieces. A line feed ends a line; the line
// feed and a carriage return directly before it are removed. A carriage return anywhere else stays,
// and a lone one ends nothing. A line longer than LOG_ENTRY_MAX is handed on as consecutive parts of
// at most LOG_ENTRY_MAX bytes, cut between UTF-8 characters (utf8_cut), each as soon as it is known
// to be followed by more of the line; so the splitter never holds more than about LOG_ENTRY_MAX bytes
// however long a line is. Lines wholly inside one piece are handed on without copying; only a line
// that spans pieces is gathered in an internal buffer. A line handed to the sink stays valid until the
// next call of feed() or finish() (or as long as `piece`, for lines inside it), so a caller may collect
// the lines of one piece and store them together. Pure; one stream per object, one thread at a time.
class LineSplitter {
 public:
  // Calls sink(std::string_view line) for every line (or part of a long line) that `piece`
  // completes, in order.
  template <class Sink>
  void feed(std::string_view piece, Sink&& sink) {
    gathered_used_ = 0;
    for (;;) {
      const std::size_t end = piece.find('\n');
      if (end == std::string_view::npos) {
        extend(piece, sink);
        return;
      }
      const std::string_view part = piece.substr(0, end);
      piece.remove_prefix(end + 1);
      if (pending_.empty()) {
        emit(without_cr(part), sink);
      } else {
        extend(part, sink);
        emit(without_cr(take_pending()), sink);
      }
    }
  }

  // At the end of the data: a last line without a line feed is a line too (and keeps a trailing
  // carriage return, since no line feed follows it). Nothing when no byte of a new line came.
  template <class Sink>
  void finish(Sink&& sink) {
    gathered_used_ = 0;
    if (!pending_.empty()) emit(take_pending(), sink);
  }

 private:
  static std::string_view without_cr(std::string_view line) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    return line;
  }

  // A complete line, in parts of at most LOG_ENTRY_MAX bytes.
  template <class Sink>
  static void emit(std::string_view line, Sink& sink) {
    while (line.size() > LOG_ENTRY_MAX) {
      const std::size_t cut = utf8_cut(line, LOG_ENTRY_MAX);
      sink(line.substr(0, cut));
      line.remove_prefix(cut);
    }
    sink(line);
  }

  // Adds `more` to the unfinished line. Once the line holds PART_DUE bytes it goes on past one part
  // whatever follows (even if its last byte is the carriage return of a CR LF, the rest still holds
  // more than LOG_ENTRY_MAX bytes), so a part is cut off and handed on, and at most PART_DUE bytes
  // are ever held.
  template <class Sink>
  void extend(std::string_view more, Sink& sink) {
    while (pending_.empty() && more.size() >= PART_DUE) {
      const std::size_t cut = utf8_cut(more, LOG_ENTRY_MAX);
      sink(more.substr(0, cut));
      more.remove_prefix(cut);
    }
    while (!more.empty()) {
      const std::size_t take = std::min(more.size(), PART_DUE - pending_.size());
      pending_.append(more.substr(0, take));
      more.remove_prefix(take);
      if (pending_.size() < PART_DUE) return;
      const std::size_t cut = utf8_cut(pending_, LOG_ENTRY_MAX);
      std::string& part = gathered();
      part.assign(pending_, 0, cut);
      pending_.erase(0, cut);
      sink(std::string_view(part));
    }
  }

  // Moves the unfinished line into a buffer of its own, so that pending_ can start the next line
  // while the sink still holds this one.
  std::string_view take_pending() {
    std::string& line = gathered();
    line.swap(pending_);
    pending_.clear();
    return line;
  }

  // A buffer for one gathered line that stays untouched until the next feed() or finish().
  std::string& gathered() {
    if (gathered_used_ == gathered_.size()) gathered_.emplace_back();
    return gathered_[gathered_used_++];
  }

  static constexpr std::size_t PART_DUE = LOG_ENTRY_MAX + 2;

  std::string pending_;               // the unfinished line, fewer than PART_DUE bytes
  std::deque<std::string> gathered_;  // lines and parts gathered from several pieces; a deque, since
                                    // growing it must not move the ones already handed on
  std::size_t gathered_used_ = 0;     // how many of gathered_ the current call has handed on
};

// The body of a capture thread: reads the core's standard error from `read_end` (which it owns and
// closes when it returns) in blocking reads of CAPTURE_BUFFER_SIZE bytes and appends every line to
// `store`, made valid UTF-8 (to_valid_utf8) first. Returns at the end of the data, after storing a
// last line that has no line feed, or at a read error, dropping the unfinished line. The lines that
// one read completes are stored together (LogStore::append_all), taking the lock once per read
// rather than once per line. Runs on an operating-system thread of its own; takes only the
// LogStore lock.
void capture_output(platform::UniqueHandle read_end, LogStore& store = log_store());

}  // namespace norvale::hub
