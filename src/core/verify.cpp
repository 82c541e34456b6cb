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

// Feeds `hash` from `file` until the end of the data or until at least `budget` more bytes have been
// read, whichever comes first, through one buffer of HASH_CHUNK_SIZE bytes; `total` counts every byte
// hashed so far. Returns whether the end of the data was reached. More than `max_bytes` in all is a
// failure (223, ERROR_FILE_TOO_LARGE).
platform::Result<bool> hash_some(platform::NativeHandle file, platform::Sha256& hash, std::uint64_t& total,
                                 std::uint64_t max_bytes, std::uint64_t budget) {
  constexpr std::uint32_t ERROR_FILE_TOO_LARGE = 223;
  std::array<std::byte, HASH_CHUNK_SIZE> buffer;
  for (std::uint64_t read = 0; read < budget;) {
    auto count = platform::read_some(file, buffer);
    if (!count) return count.error();
    if (*count == 0) return true;
    read += *count;
    total += *count;
    if (total > max_bytes) return platform::SysError{ERROR_FILE_TOO_LARGE, "read"};
    hash.update(std::span<const std::byte>(buffer.data(), *count));
  }
  return false;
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
  auto hash = platform::Sha256::start();
  if (!hash) return hash.error();
  std::uint64_t total = 0;
  for (;;) {
    auto ended = hash_some(file, *hash, total, max_bytes, UINT64_MAX);
    if (!ended) return ended.error();
    if (*ended) break;
  }
  auto digest = hash->finish();
  if (!digest) return digest.error();
  return render_digest_hex(*digest);
}

VerifyOutcome verify_executable(std::string path) {
  SlicedVerification verification(std::move(path));
  while (!verification.step()) {
  }
  return verification.take_outcome();
}

SlicedVerification::SlicedVerification(std::string path) : path_(std::move(path)), outcome_(std::string()) {}

bool SlicedVerification::step() {
  if (!hash_) {
    auto file = platform::open_for_verification(path_);
    if (!file) return refuse({});
    file_ = std::move(file).value();
    // Judged by the size the file system reports, before the first read. POSIX has no share modes, so
    // the file could still grow afterwards; the hash stops at the same bound.
    auto size = platform::file_size(file_.get());
    if (!size || *size > MAX_IMAGE_SIZE) return refuse({});
    if (auto refusal = refuse_unprotected_core(file_.get())) {
      outcome_ = std::move(*refusal);
      file_.close();
      return true;
    }
    auto hash = platform::Sha256::start();
    if (!hash) return refuse({});
    hash_.emplace(std::move(hash).value());
    size_ = *size;
    return false;
  }
  auto ended = hash_some(file_.get(), *hash_, hashed_, MAX_IMAGE_SIZE, HASH_SLICE_SIZE);
  if (!ended) return refuse({});
  if (!*ended) return false;
  auto digest = hash_->finish();
  if (!digest) return refuse({});
  const std::string hex = render_digest_hex(*digest);
  // Both sides are plain text; the comparison is exact, so an uppercase constant never matches.
  if (hex != ALLOWED_CORE_SHA256) return refuse(hex);
  outcome_ = VerifiedExecutable{std::move(path_), std::move(file_)};
  return true;
}

bool SlicedVerification::refuse(std::string_view computed_digest) {
  outcome_ = refusal_text(computed_digest);
  file_.close();
  return true;
}

}  // namespace norvale::hub
