#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "platform/handle.h"
#include "platform/result.h"

namespace norvale::hub {

// The size of the one read buffer used while hashing, and the most a single read asks for.
inline constexpr std::size_t HASH_CHUNK_SIZE = 4096;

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

// Opens `path` for verification, hashes it and compares the digest with ALLOWED_CORE_SHA256. Returns
// the VerifiedExecutable on a match, otherwise the refusal text (with an empty computed digest when the
// file could not be opened or read, or is larger than MAX_IMAGE_SIZE, which is refused unread). In a
// build with NORVALE_PROTECTED_CORE, a file that someone other than an administrator could change is
// refused after the open and before the hash, with unprotected_core_text (protected_core.h). Blocks
// the calling thread while it hashes, so the start route runs it on the hashing lane
// (blocking_work.h); takes no lock.
std::variant<VerifiedExecutable, std::string> verify_executable(std::string path);

}  // namespace norvale::hub
