#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "platform/handle.h"
#include "platform/result.h"
#include "platform/sha256.h"

namespace norvale::hub {

// The size of the one read buffer used while hashing, and the most a single read asks for.
inline constexpr std::size_t HASH_CHUNK_SIZE = 4096;

// The most a verification hashes in one step (SlicedVerification): the longest a small file's start
// waits for a hashing thread that is busy with a large one. 256 reads, a few milliseconds of CPU.
inline constexpr std::uint64_t HASH_SLICE_SIZE = 256 * HASH_CHUNK_SIZE;

// No Windows executable image is larger than 4 GiB (the image size field of its header is 32 bits),
// so a larger file is refused without being read: hashing it could take hours.
inline constexpr std::uint64_t MAX_IMAGE_SIZE = std::uint64_t{1} << 32;

// What a successful verification hands to the launch: the request's path and the open handle through
// which the file was hashed (read-only sharing, not inheritable). The launch consumes it and closes
// `file` once the process creation call has returned.
struct VerifiedExecutable {
  std::string path;
  platform::UniqueHandle file;
};

// The digest bytes in order, each as two lowercase hexadecimal digits, high half first.
std::string render_digest_hex(std::span<const std::byte> digest);

// Hashes the content readable from `file` from its current position to the end of the data, through
// one reused buffer of HASH_CHUNK_SIZE bytes: 64 lowercase hexadecimal digits, or the read failure.
// More than `max_bytes` of content is a failure too (223, ERROR_FILE_TOO_LARGE), so a file that grows
// while it is hashed cannot keep the hash going for ever.
platform::Result<std::string> file_sha256_hex(platform::NativeHandle file, std::uint64_t max_bytes = UINT64_MAX);

using VerifyOutcome = std::variant<VerifiedExecutable, std::string>;

// Opens `path` for verification, hashes it and compares the digest with ALLOWED_CORE_SHA256. Returns
// the VerifiedExecutable on a match, otherwise the refusal text (with an empty computed digest when the
// file could not be opened or read, or is larger than MAX_IMAGE_SIZE, which is refused unread). In a
// build with NORVALE_PROTECTED_CORE, a file that someone other than an administrator could change is
// refused after the open and before the hash, with unprotected_core_text (protected_core.h). Blocks
// the calling thread while it hashes; takes no lock. The same steps as SlicedVerification, run to
// the end at once.
VerifyOutcome verify_executable(std::string path);

// verify_executable cut into steps, so that whoever runs it can put other work between them: the
// first step opens and sizes the file, each later one hashes at most HASH_SLICE_SIZE bytes in reads
// of HASH_CHUNK_SIZE, the last also compares. The hashing lane (api/hashing_queue.h)
// runs the step of the verification with the least left to hash first, so that a small file is
// never held up by the hashing of large ones.
//
// Steps may run on different threads, one after another (never two at once); the object owns the
// open file and the hash state between them. Takes no lock.
class SlicedVerification {
 public:
  explicit SlicedVerification(std::string path);

  // Runs the next step. Returns true once the outcome is decided (then call take_outcome()).
  bool step();

  // Bytes still to hash, from the size the file reported when it was opened; 0 before that step
  // (opening is quick, and only after it is the size known). A file that has grown past that size
  // (POSIX has no share modes to stop a writer) may still take up to MAX_IMAGE_SIZE, and says so.
  std::uint64_t remaining() const {
    return hashed_ <= size_ ? size_ - hashed_ : MAX_IMAGE_SIZE - std::min(hashed_, MAX_IMAGE_SIZE);
  }

  // The outcome, once step() has returned true. Call once.
  VerifyOutcome take_outcome() { return std::move(outcome_); }

 private:
  // Decides the outcome: the refusal naming `computed_digest`; closes the file. Returns true.
  bool refuse(std::string_view computed_digest);

  std::string path_;
  platform::UniqueHandle file_;
  std::optional<platform::Sha256> hash_;
  std::uint64_t hashed_ = 0;
  std::uint64_t size_ = 0;
  VerifyOutcome outcome_;
};

}  // namespace norvale::hub
