// Feeds arbitrary bytes to the chunked body decoder, whole and split in two at a point the input
// chooses: both must agree, and what is decoded never exceeds the limit. A leading zero before the
// first chunk size changes nothing but the count of bytes consumed.
#include <cstddef>
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "http/http1_chunked.h"

using namespace norvale::hub;

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::size_t limit = data[0] * 4u;
  const std::string_view input(reinterpret_cast<const char*>(data) + 2, size - 2);
  const std::size_t split = input.empty() ? 0 : data[1] % (input.size() + 1);

  ChunkedDecoder whole;
  std::string whole_body;
  const ChunkedDecoder::Step w = whole.feed(input, whole_body, limit);
  check(w.consumed <= input.size() && whole_body.size() <= limit);
  if (w.status == ChunkedDecoder::Status::NeedMore) check(w.consumed == input.size());
  if (w.status == ChunkedDecoder::Status::Done) check(input.substr(0, w.consumed).ends_with("\r\n"));

  ChunkedDecoder parts;
  std::string parts_body;
  ChunkedDecoder::Step p = parts.feed(input.substr(0, split), parts_body, limit);
  std::size_t consumed = p.consumed;
  if (p.status == ChunkedDecoder::Status::NeedMore) {
    check(p.consumed == split);
    p = parts.feed(input.substr(split), parts_body, limit);
    consumed += p.consumed;
  }
  check(p.status == w.status && consumed == w.consumed && parts_body == whole_body);

  if (!input.empty() && std::isxdigit(static_cast<unsigned char>(input[0]))) {
    const std::string zero_first = "0" + std::string(input);
    ChunkedDecoder padded;
    std::string padded_body;
    const ChunkedDecoder::Step z = padded.feed(zero_first, padded_body, limit);
    check(z.status == w.status && padded_body == whole_body);
    if (w.status != ChunkedDecoder::Status::Invalid) check(z.consumed == w.consumed + 1);
  }
  return 0;
}
