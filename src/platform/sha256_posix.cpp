#include "platform/sha256.h"

#include <openssl/evp.h>

namespace norvale::platform {
namespace {

// No Win32 code describes a failure inside the crypto library; this is what BCrypt's failures map to.
constexpr std::uint32_t ERROR_INTERNAL_ERROR = 1359;

}  // namespace

struct Sha256::State {
  EVP_MD_CTX* context = nullptr;
  bool failed = false;
  ~State() { EVP_MD_CTX_free(context); }
};

Sha256::Sha256(std::unique_ptr<State> state) : state_(std::move(state)) {}
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;
Sha256::~Sha256() = default;

Result<Sha256> Sha256::start() {
  auto state = std::make_unique<State>();
  state->context = EVP_MD_CTX_new();
  if (state->context == nullptr || EVP_DigestInit_ex(state->context, EVP_sha256(), nullptr) != 1) {
    return SysError{ERROR_INTERNAL_ERROR, "EVP_DigestInit_ex"};
  }
  return Sha256(std::move(state));
}

void Sha256::update(std::span<const std::byte> bytes) noexcept {
  if (bytes.empty() || state_->failed) return;
  if (EVP_DigestUpdate(state_->context, bytes.data(), bytes.size()) != 1) state_->failed = true;
}

Result<Sha256::Digest> Sha256::finish() noexcept {
  Digest digest{};
  unsigned int length = 0;
  if (state_->failed ||
      EVP_DigestFinal_ex(state_->context, reinterpret_cast<unsigned char*>(digest.data()), &length) != 1 ||
      length != digest.size()) {
    return SysError{ERROR_INTERNAL_ERROR, "EVP_DigestFinal_ex"};
  }
  return digest;
}

}  // namespace norvale::platform
