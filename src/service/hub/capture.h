#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "platform/handle.h"
#include "service/hub/log_store.h"

namespace norvale::hub {

// The size of the capture thread's read buffer; lines longer than this are assembled from reads.
inline constexpr std::size_t CAPTURE_BUFFER_SIZE = 8192;

// Cuts a byte stream into lines as it arrives in arbitrary pieces. A line feed ends a line; the line
// feed and a carriage return directly before it are removed. A carriage return anywhere else stays,
// and a lone one ends nothing. Lines wholly inside one piece are handed on without copying; only a
// line that spans pieces is gathered in an internal buffer, which keeps its capacity for the next.
// A line handed to the sink stays valid until the next call of feed() or finish() (or as long as
// `piece`, for lines inside it), so a caller may collect the lines of one piece and store them
// together. Pure; one stream per object, one thread at a time.
class LineSplitter {
 public:
  // Calls sink(std::string_view line) for every line that `piece` completes, in order.
  template <class Sink>
  void feed(std::string_view piece, Sink&& sink) {
    std::size_t start = 0;
    for (;;) {
      const std::size_t end = piece.find('\n', start);
      if (end == std::string_view::npos) {
        pending_.append(piece.substr(start));
        return;
      }
      const std::string_view part = piece.substr(start, end - start);
      if (pending_.empty()) {
        sink(without_cr(part));
      } else {
        pending_.append(part);
        completed_.swap(pending_);  // keeps the line alive after pending_ starts the next one
        pending_.clear();
        sink(without_cr(completed_));
      }
      start = end + 1;
    }
  }

  // At the end of the data: a last line without a line feed is a line too (and keeps a trailing
  // carriage return, since no line feed follows it). Nothing when no byte of a new line came.
  template <class Sink>
  void finish(Sink&& sink) {
    if (pending_.empty()) return;
    completed_.swap(pending_);
    pending_.clear();
    sink(std::string_view(completed_));
  }

 private:
  static std::string_view without_cr(std::string_view line) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    return line;
  }

  std::string pending_;    // the unfinished line
  std::string completed_;  // the last line gathered from several pieces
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
