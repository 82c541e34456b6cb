#pragma once

#include <atomic>
#include <functional>
#include <mutex>

#include <openssl/evp.h>

namespace norvale::platform {

// The functions of libcrypto that Sha256 calls.
struct CryptoFunctions {
  decltype(&EVP_MD_CTX_new) md_ctx_new = nullptr;
  decltype(&EVP_MD_CTX_free) md_ctx_free = nullptr;
  decltype(&EVP_sha256) sha256 = nullptr;
  decltype(&EVP_DigestInit_ex) digest_init = nullptr;
  decltype(&EVP_DigestUpdate) digest_update = nullptr;
  decltype(&EVP_DigestFinal_ex) digest_final = nullptr;
};

// Loads libcrypto on first use and keeps it once it has loaded. Only a success is kept: a load that
// fails (no descriptor or no memory free at that moment, say) is tried again by the next call, so a
// passing shortage refuses the hashes that meet it and not every hash after it.
//
// `open` stands for dlopen (same arguments and result); the service's loader uses dlopen itself.
// Any thread may call get(); loads never overlap, and every caller that gets the functions sees
// them complete.
class CryptoLoader {
 public:
  using Open = std::function<void*(const char* file, int mode)>;

  explicit CryptoLoader(Open open);

  // The library's functions, or null when the library or one of its functions cannot be had now.
  const CryptoFunctions* get();

 private:
  Open open_;
  std::mutex loading_;
  CryptoFunctions functions_;  // written under loading_ before loaded_ points to it
  std::atomic<const CryptoFunctions*> loaded_{nullptr};
};

}  // namespace norvale::platform
