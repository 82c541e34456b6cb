#include "platform/sha256_posix.h"

#include <dlfcn.h>

#include <array>
#include <atomic>
#include <chrono>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace norvale::platform {
namespace {

// SHA-256 of "abc" through the loaded functions, in hexadecimal; empty when a call fails.
std::string sha256_of_abc(const CryptoFunctions& crypto) {
  EVP_MD_CTX* context = crypto.md_ctx_new();
  if (context == nullptr) return {};
  std::array<unsigned char, 32> digest{};
  unsigned int length = 0;
  const bool ok = crypto.digest_init(context, crypto.sha256(), nullptr) == 1 &&
                  crypto.digest_update(context, "abc", 3) == 1 &&
                  crypto.digest_final(context, digest.data(), &length) == 1 && length == digest.size();
  crypto.md_ctx_free(context);
  if (!ok) return {};
  std::string hex;
  for (const unsigned char b : digest) hex += {"0123456789abcdef"[b >> 4], "0123456789abcdef"[b & 15]};
  return hex;
}

constexpr const char* ABC_DIGEST = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";

// How an attempt to load fails: the system refuses (what EMFILE or ENOMEM make dlopen do), or the
// library that comes back lacks the functions.
enum class Failure { REFUSED, WRONG_LIBRARY };

TEST(CryptoLoader, AFailedLoadIsTriedAgainAndOnlyASuccessIsKept) {
  struct Row {
    const char* label;
    std::vector<Failure> failures;  // the first attempts, in order; every later one is a real dlopen
  };
  const std::vector<Row> rows{
      {"the first load is refused", {Failure::REFUSED}},
      {"three loads are refused", {Failure::REFUSED, Failure::REFUSED, Failure::REFUSED}},
      {"a library without the functions, then a refusal",
       {Failure::WRONG_LIBRARY, Failure::REFUSED}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    std::size_t opens = 0;
    CryptoLoader loader([&](const char* file, int mode) -> void* {
      const std::size_t attempt = opens++;
      if (attempt >= row.failures.size()) return dlopen(file, mode);
      if (row.failures[attempt] == Failure::REFUSED) return nullptr;
      return dlopen("libc.so.6", RTLD_NOW | RTLD_LOCAL);
    });
    for (std::size_t i = 0; i < row.failures.size(); ++i) {
      EXPECT_EQ(loader.get(), nullptr) << "attempt " << i + 1;
    }
    const CryptoFunctions* loaded = loader.get();
    ASSERT_NE(loaded, nullptr) << "the attempt after the failures";
    EXPECT_EQ(sha256_of_abc(*loaded), ABC_DIGEST);
    EXPECT_EQ(loader.get(), loaded);
    EXPECT_EQ(opens, row.failures.size() + 1) << "a success is kept: no load after it";
  }
}

// Run under the tsan preset as well: the threads that find the functions loaded by another must see
// them complete.
TEST(CryptoLoader, ConcurrentFirstCallsLoadOnceAndAllUseTheResult) {
  constexpr int THREADS = 8;
  std::atomic<int> opens = 0;
  CryptoLoader loader([&](const char* file, int mode) {
    ++opens;
    // Holds the load open long enough for the other threads to arrive while it runs.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return dlopen(file, mode);
  });
  std::latch ready(THREADS);
  std::vector<std::string> digests(THREADS);
  std::vector<const CryptoFunctions*> results(THREADS);
  std::vector<std::thread> threads;
  for (int i = 0; i < THREADS; ++i) {
    threads.emplace_back([&, i] {
      ready.arrive_and_wait();
      results[i] = loader.get();
      if (results[i] != nullptr) digests[i] = sha256_of_abc(*results[i]);
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(opens.load(), 1);
  ASSERT_NE(results[0], nullptr);
  for (int i = 0; i < THREADS; ++i) {
    EXPECT_EQ(results[i], results[0]) << "thread " << i;
    EXPECT_EQ(digests[i], ABC_DIGEST) << "thread " << i;
  }
}

}  // namespace
}  // namespace norvale::platform
