#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace norvale::hub {

// Incremental decoder of a chunked request body. Bytes go in as they arrive, in pieces of any size;
// chunk data is appended to the caller's string. Chunk extensions and trailer fields are tolerated and
// ignored. Lines end with CRLF only. One decoder per body; not thread-safe (one connection uses it).
class ChunkedDecoder {
 public:
  enum class Status : std::uint8_t {
    NeedMore,  // every byte was consumed; the body goes on
    Done,      // the body ended; `consumed` stops right after it (later bytes are the next request)
    Invalid,   // malformed framing; see error()
    TooLarge,  // a data byte would have taken `out` past `limit`
  };
  struct Step {
    Status status;
    std::size_t consumed;
  };

  // Extension and trailer bytes are skipped, not stored, but a body must still end some time.
  static constexpr std::size_t MAX_METADATA_BYTES = 417'792;

  // Decodes from `in`, appending data to `out` while out.size() stays within `limit`.
  Step feed(std::string_view in, std::string& out, std::size_t limit);

  // A one-line description of the fault after Invalid.
  std::string_view error() const { return error_; }

 private:
  enum class State : std::uint8_t {
    Size, SizeMore, Extension, SizeLf, Data, DataCr, DataLf, TrailerStart, TrailerLine, TrailerLf, FinalLf, Done
  };
  Step fail(std::string_view why, std::size_t consumed);

  State state_ = State::Size;
  std::uint64_t remaining_ = 0;
  unsigned size_digits_ = 0;
  std::size_t metadata_bytes_ = 0;
  std::string_view error_;
};

}  // namespace norvale::hub
