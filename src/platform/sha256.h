#pragma once

#include <array>
#include <cstddef>
#include <memory>
#include <span>

#include "platform/result.h"

namespace norvale::platform {

// An incremental SHA-256 computation (FIPS 180-4).
//
// POSIX: OpenSSL's libcrypto through the EVP interface, which picks the CPU's SHA extensions when
// present; the library is loaded by the first start() that can load it. A start() that cannot fails
// (ERROR_INTERNAL_ERROR, call "dlopen") and the next one tries again. Windows: CNG
// (BCryptOpenAlgorithmProvider / BCryptCreateHash / BCryptHashData / BCryptFinishHash with
// BCRYPT_SHA256_ALGORITHM).
//
// One object serves one message. Not shared between threads; any thread may own one.
class Sha256 {
 public:
  using Digest = std::array<std::byte, 32>;

  // Starts a computation; fails only when the crypto library cannot set one up.
  static Result<Sha256> start();

  Sha256(Sha256&&) noexcept;
  Sha256& operator=(Sha256&&) noexcept;
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  ~Sha256();

  // Feeds the next bytes of the message. A failure of the library is kept and reported by finish().
  void update(std::span<const std::byte> bytes) noexcept;

  // Ends the computation and returns the 32 digest bytes. Call once.
  Result<Digest> finish() noexcept;

 private:
  struct State;
  explicit Sha256(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace norvale::platform
