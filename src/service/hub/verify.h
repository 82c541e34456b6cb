#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "platform/handle.h"
#include "platform/result.h"

namespace norvale::hub {

// The size of the one read buffer used while hashing, and the most a single read asks for.
inline constexpr std::size_t HASH_CHUNK_SIZE = 4096;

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
platform::Result<std::string> file_sha256_hex(platform::NativeHandle file);

// Opens `path` for verification, hashes it and compares the digest with ALLOWED_CORE_SHA256. Returns
// the VerifiedExecutable on a match, otherwise the refusal text (with an empty computed digest when the
// file could not be opened or read). Blocks the calling worker while it hashes; takes no lock.
std::variant<VerifiedExecutable, std::string> verify_executable(std::string path);

}  // namespace norvale::hub
