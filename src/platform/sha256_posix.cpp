#include "platform/sha256.h"

#include <dlfcn.h>

#include <openssl/evp.h>
#include <openssl/opensslv.h>

#include "platform/sha256_posix.h"

namespace norvale::platform {
namespace {

// No Win32 code describes a failure inside the crypto library; this is what BCrypt's failures map to.
constexpr std::uint32_t ERROR_INTERNAL_ERROR = 1359;

#define NORVALE_TEXT_OF(x) #x
#define NORVALE_TEXT(x) NORVALE_TEXT_OF(x)
// The library these headers belong to, by the name its package installs it under.
constexpr const char* CRYPTO_LIBRARY = "libcrypto.so." NORVALE_TEXT(OPENSSL_SHLIB_VERSION);
#undef NORVALE_TEXT
#undef NORVALE_TEXT_OF

template <class Function>
bool resolve(void* library, const char* name, Function& function) {
  function = reinterpret_cast<Function>(dlsym(library, name));
  return function != nullptr;
}

// Null when the library or one of its functions cannot be had now.
//
// The crypto library is loaded on the first hash, not when the service starts: loading it reads and
// relocates some 1.4 MiB of its tables, which would otherwise be most of what the service holds
// resident while it waits for its first start request. The package depends on the library all the
// same. Once loaded it stays (it is built not to unload). The loader is never destroyed, since hashing
// threads may still be using it while the process ends.
const CryptoFunctions* crypto() {
  static CryptoLoader* const loader = new CryptoLoader(dlopen);
  return loader->get();
}

}  // namespace

CryptoLoader::CryptoLoader(Open open) : open_(std::move(open)) {}

const CryptoFunctions* CryptoLoader::get() {
  if (const CryptoFunctions* functions = loaded_.load(std::memory_order_acquire)) return functions;
  const std::lock_guard lock(loading_);
  // Another thread may have loaded it while this one waited for the lock.
  if (const CryptoFunctions* functions = loaded_.load(std::memory_order_relaxed)) return functions;
  void* library = open_(CRYPTO_LIBRARY, RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) return nullptr;
  if (!resolve(library, "EVP_MD_CTX_new", functions_.md_ctx_new) ||
      !resolve(library, "EVP_MD_CTX_free", functions_.md_ctx_free) ||
      !resolve(library, "EVP_sha256", functions_.sha256) ||
      !resolve(library, "EVP_DigestInit_ex", functions_.digest_init) ||
      !resolve(library, "EVP_DigestUpdate", functions_.digest_update) ||
      !resolve(library, "EVP_DigestFinal_ex", functions_.digest_final)) {
    dlclose(library);  // the next call opens it again and takes its reference afresh
    return nullptr;
  }
  loaded_.store(&functions_, std::memory_order_release);
  return &functions_;
}

struct Sha256::State {
  const CryptoFunctions* library = nullptr;
  EVP_MD_CTX* context = nullptr;
  bool failed = false;
  ~State() {
    if (context != nullptr) library->md_ctx_free(context);
  }
};

Sha256::Sha256(std::unique_ptr<State> state) : state_(std::move(state)) {}
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;
Sha256::~Sha256() = default;

Result<Sha256> Sha256::start() {
  auto state = std::make_unique<State>();
  state->library = crypto();
  if (state->library == nullptr) return SysError{ERROR_INTERNAL_ERROR, "dlopen"};
  state->context = state->library->md_ctx_new();
  if (state->context == nullptr ||
      state->library->digest_init(state->context, state->library->sha256(), nullptr) != 1) {
    return SysError{ERROR_INTERNAL_ERROR, "EVP_DigestInit_ex"};
  }
  return Sha256(std::move(state));
}

void Sha256::update(std::span<const std::byte> bytes) noexcept {
  if (bytes.empty() || state_->failed) return;
  if (state_->library->digest_update(state_->context, bytes.data(), bytes.size()) != 1) state_->failed = true;
}

Result<Sha256::Digest> Sha256::finish() noexcept {
  Digest digest{};
  unsigned int length = 0;
  if (state_->failed ||
      state_->library->digest_final(state_->context, reinterpret_cast<unsigned char*>(digest.data()), &length) != 1 ||
      length != digest.size()) {
    return SysError{ERROR_INTERNAL_ERROR, "EVP_DigestFinal_ex"};
  }
  return digest;
}

}  // namespace norvale::platform
