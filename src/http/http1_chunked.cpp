/*
 * Decodes a chunked body as a state machine: each loop pass takes one byte of framing or, in Data,
 * as much chunk data as is at hand. All progress lives in the members, so a piece may end between
 * any two bytes and the next feed call resumes there. After its data and CRLF a chunk leads back
 * to Size; a zero size leads through the trailer to Done.
 */
#include "http/http1_chunked.h"

#include <algorithm>

namespace norvale::hub {
namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Without the cast, a byte such as 0x80 would be negative where char is signed and count as below
// 0x20.
bool is_ctl(char c) {
  const auto u = static_cast<unsigned char>(c);
  return (u < 0x20 && c != '\t') || u == 0x7F;
}

}  // namespace

// Keeps a view, not a copy, so `why` must outlive its use; the callers pass string literals.
ChunkedDecoder::Step ChunkedDecoder::fail(std::string_view why, std::size_t consumed) {
  error_ = why;
  return {Status::Invalid, consumed};
}

ChunkedDecoder::Step ChunkedDecoder::feed(std::string_view in, std::string& out, std::size_t limit) {
  std::size_t i = 0;
  while (i < in.size()) {
    const char c = in[i];
    switch (state_) {
      case State::Size:
      case State::SizeMore: {
        const int digit = hex_value(c);
        if (digit >= 0) {
          if (remaining_ == 0 && digit == 0) {
            // Leading zeros say nothing about the size (RFC 9112 section 7.1 allows any number), but
            // like extensions they are bytes that are not data, so they count toward that bound.
            if (state_ == State::SizeMore && ++metadata_bytes_ > MAX_METADATA_BYTES) {
              return fail("invalid chunk size: too long", i);
            }
          } else if (++size_digits_ > 15) {
            // Fifteen significant hex digits already name more than any memory could hold; more
            // would overflow.
            return fail("invalid chunk size: too large", i);
          }
          // "1a" gives 1, then 1 * 16 + 10 = 26. Fifteen significant digits stay below 2^60, so
          // this cannot overflow.
          remaining_ = remaining_ * 16 + static_cast<std::uint64_t>(digit);
          state_ = State::SizeMore;
          ++i;
          break;
        }
        // No digit has come yet: an empty size is refused, not read as the zero that ends the
        // body.
        if (state_ == State::Size) return fail("invalid chunk size line", i);
        if (c == '\r') {
          state_ = State::SizeLf;
        } else if (c == ';' || c == ' ' || c == '\t') {
          state_ = State::Extension;
        } else {
          return fail("invalid chunk size line", i);
        }
        ++i;
        break;
      }
      case State::Extension:
        if (c == '\r') {
          state_ = State::SizeLf;
        } else if (is_ctl(c)) {
          return fail("invalid chunk extension", i);
        } else if (++metadata_bytes_ > MAX_METADATA_BYTES) {
          return fail("chunk extensions too long", i);
        }
        ++i;
        break;
      case State::SizeLf:
        if (c != '\n') return fail("invalid chunk size line", i);
        ++i;
        // remaining_ needs no reset, as Data counts it down to zero before the next size line.
        size_digits_ = 0;
        state_ = remaining_ == 0 ? State::TrailerStart : State::Data;
        break;
      case State::Data: {
        const std::size_t available = in.size() - i;
        const std::size_t take = remaining_ < available ? static_cast<std::size_t>(remaining_) : available;
        // The limit covers all of `out`, which must not exceed it on entry, or the subtraction
        // below would wrap. With limit 10, 8 bytes held and 5 to take, 2 are appended and
        // consumed.
        if (out.size() + take > limit) {
          // Stop at the first byte past the limit, keeping what fits.
          const std::size_t fits = limit - out.size();
          out.append(in.data() + i, fits);
          return {Status::TooLarge, i + fits};
        }
        out.append(in.data() + i, take);
        i += take;
        remaining_ -= take;
        if (remaining_ == 0) state_ = State::DataCr;
        break;
      }
      case State::DataCr:
        if (c != '\r') return fail("invalid chunk: data longer than its size", i);
        ++i;
        state_ = State::DataLf;
        break;
      case State::DataLf:
        if (c != '\n') return fail("invalid chunk: data longer than its size", i);
        ++i;
        state_ = State::Size;
        break;
      case State::TrailerStart:
        ++i;
        // A CR here begins the empty line that ends the body; another byte opens a trailer field.
        state_ = c == '\r' ? State::FinalLf : State::TrailerLine;
        if (state_ == State::TrailerLine && (c == '\n' || ++metadata_bytes_ > MAX_METADATA_BYTES)) {
          return fail("invalid chunked trailer", i - 1);
        }
        break;
      case State::TrailerLine:
        if (c == '\r') {
          state_ = State::TrailerLf;
        } else if (c == '\n' || ++metadata_bytes_ > MAX_METADATA_BYTES) {
          return fail("invalid chunked trailer", i);
        }
        ++i;
        break;
      case State::TrailerLf:
        if (c != '\n') return fail("invalid chunked trailer", i);
        ++i;
        state_ = State::TrailerStart;
        break;
      case State::FinalLf:
        if (c != '\n') return fail("invalid chunked body end", i);
        ++i;
        state_ = State::Done;
        return {Status::Done, i};
      case State::Done:
        return {Status::Done, 0};
    }
  }
  // state_ is Done here only when `in` was empty, since the loop itself returns on Done.
  return {state_ == State::Done ? Status::Done : Status::NeedMore, i};
}

}  // namespace norvale::hub
