#include "core/verify.h"

#include <array>
#include <span>
#include <utility>

#include "build_config.h"
#include "core/protected_core.h"
#include "platform/file.h"
#include "platform/sha256.h"

namespace norvale::hub {
namespace {

std::string refusal_text(std::string_view computed_digest) {
  std::string text("The SHA256 hash of the program requesting execution is: ");
  text += computed_digest;
  text += ". The helper program only allows execution of applications with the SHA256 hash: ";
  text += ALLOWED_CORE_SHA256;
  text += ".";
  return text;
}

}  // namespace

std::string render_digest_hex(std::span<const std::byte> digest) {
  static constexpr char DIGITS[] = "0123456789abcdef";
  std::string text;
  text.reserve(digest.size() * 2);
  for (const std::byte b : digest) {
    const auto value = std::to_integer<unsigned>(b);
    text += DIGITS[value >> 4];
    text += DIGITS[value & 0x0F];
  }
  return text;
}

platform::Result<std::string> file_sha256_hex(platform::NativeHandle file, std::uint64_t max_bytes) {
  constexpr std::uint32_t ERROR_FILE_TOO_LARGE = 223;
  auto hash = platform::Sha256::start();
  if (!hash) return hash.error();
  std::array<std::byte, HASH_CHUNK_SIZE> buffer;
  std::uint64_t total = 0;
  for (;;) {
    auto count = platform::read_some(file, buffer);
    if (!count) return count.error();
    if (*count == 0) break;
    total += *count;
    if (total > max_bytes) return platform::SysError{ERROR_FILE_TOO_LARGE, "read"};
    hash->update(std::span<const std::byte>(buffer.data(), *count));
  }
  auto digest = hash->finish();
  if (!digest) return digest.error();
  return render_digest_hex(*digest);
}

std::variant<VerifiedExecutable, std::string> verify_executable(std::string path) {
  auto file = platform::open_for_verification(path);
  if (!file) return refusal_text({});
  // Judged by the size the file system reports, before the first read. POSIX has no share modes, so
  // the file could still grow afterwards; the hash stops at the same bound.
  auto size = platform::file_size(file->get());
  if (!size || *size > MAX_IMAGE_SIZE) return refusal_text({});
  if (auto refusal = refuse_unprotected_core(file->get())) return std::move(*refusal);
  auto digest = file_sha256_hex(file->get(), MAX_IMAGE_SIZE);
  if (!digest) return refusal_text({});
  // Both sides are plain text; the comparison is exact, so an uppercase constant never matches.
  if (*digest != ALLOWED_CORE_SHA256) return refusal_text(*digest);
  return VerifiedExecutable{std::move(path), std::move(file).value()};
}

}  // namespace norvale::hub
