/*
 * Computes SHA-256 through CNG, with the algorithm and hash handles owned by one heap-allocated
 * state that moves with the object. start() opens both handles, update() feeds the hash in pieces,
 * and finish() reads the digest. A failed update is remembered in the state, stops further hashing
 * and comes out of finish().
 */
#include "platform/sha256.h"

#include <windows.h>
#include <bcrypt.h>
#include <winternl.h>

#include <algorithm>

namespace norvale::platform {
namespace {

// Success and informational NTSTATUS values are non-negative; warnings and errors have the top bit
// set and so count as failures.
bool succeeded(NTSTATUS status) { return status >= 0; }

}  // namespace

struct Sha256::State {
  BCRYPT_ALG_HANDLE algorithm = nullptr;
  BCRYPT_HASH_HANDLE hash = nullptr;
  NTSTATUS failure = 0;
  const char* failed_call = "";
  // The hash goes before the provider it was created from. Null handles are skipped, so a state
  // abandoned halfway through start() releases only what it opened.
  ~State() {
    if (hash != nullptr) BCryptDestroyHash(hash);
    if (algorithm != nullptr) BCryptCloseAlgorithmProvider(algorithm, 0);
  }
};

Sha256::Sha256(std::unique_ptr<State> state) : state_(std::move(state)) {}
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;
Sha256::~Sha256() = default;

Result<Sha256> Sha256::start() {
  auto state = std::make_unique<State>();
  NTSTATUS status = BCryptOpenAlgorithmProvider(&state->algorithm, BCRYPT_SHA256_ALGORITHM, nullptr, 0);
  if (!succeeded(status)) {
    state->algorithm = nullptr;
    return SysError{RtlNtStatusToDosError(status), "BCryptOpenAlgorithmProvider"};
  }
  // No hash object buffer: CNG allocates and frees it with the hash handle.
  status = BCryptCreateHash(state->algorithm, &state->hash, nullptr, 0, nullptr, 0, 0);
  if (!succeeded(status)) {
    state->hash = nullptr;
    return SysError{RtlNtStatusToDosError(status), "BCryptCreateHash"};
  }
  return Sha256(std::move(state));
}

void Sha256::update(std::span<const std::byte> bytes) noexcept {
  while (!bytes.empty() && succeeded(state_->failure)) {
    // CNG takes a ULONG length, so a span of 4,294,967,296 bytes goes in as 4,294,967,295 and then
    // 1.
    const ULONG chunk = static_cast<ULONG>(std::min<std::size_t>(bytes.size(), MAXDWORD));
    // BCryptHashData does not write through the pointer; the parameter is merely not const.
    const NTSTATUS status =
        BCryptHashData(state_->hash, const_cast<PUCHAR>(reinterpret_cast<const UCHAR*>(bytes.data())), chunk, 0);
    if (!succeeded(status)) {
      state_->failure = status;
      state_->failed_call = "BCryptHashData";
    }
    bytes = bytes.subspan(chunk);
  }
}

Result<Sha256::Digest> Sha256::finish() noexcept {
  if (!succeeded(state_->failure)) return SysError{RtlNtStatusToDosError(state_->failure), state_->failed_call};
  Digest digest{};
  const NTSTATUS status =
      BCryptFinishHash(state_->hash, reinterpret_cast<PUCHAR>(digest.data()), static_cast<ULONG>(digest.size()), 0);
  if (!succeeded(status)) return SysError{RtlNtStatusToDosError(status), "BCryptFinishHash"};
  return digest;
}

}  // namespace norvale::platform
