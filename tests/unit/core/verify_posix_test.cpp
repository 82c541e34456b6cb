#include "core/verify.h"

#include <array>
#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <vector>
#include <unistd.h>

#include <gtest/gtest.h>

#include "build_config.h"
#include "platform/file.h"
#include "platform/process.h"

namespace norvale::hub {
namespace {

namespace fs = std::filesystem;

const std::string SAMPLE_CORE = NORVALE_SOURCE_DIR "/tools/sample-core/norvale-sample-core";

class TempDir {
 public:
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "norvale-verify-XXXXXX").string();
    path_ = ::mkdtemp(pattern.data());
  }
  ~TempDir() { fs::remove_all(path_); }
  fs::path file(const std::string& name, const std::string& content) const {
    const fs::path p = path_ / name;
    std::ofstream(p, std::ios::binary) << content;
    return p;
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

std::string refusal(const std::string& digest) {
  return "The SHA256 hash of the program requesting execution is: " + digest +
         ". The helper program only allows execution of applications with the SHA256 hash: " +
         std::string(ALLOWED_CORE_SHA256) + ".";
}

// Digests from outside this code base (FIPS 180-2 examples, coreutils sha256sum for the rest).
TEST(FileSha256Hex, MatchesKnownDigestsAcrossReadBoundaries) {
  struct Row {
    const char* label;
    std::string content;
    const char* digest;
  };
  const std::array rows{
      Row{"empty", "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      Row{"abc", "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      Row{"448-bit message", "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
          "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      Row{"exactly one chunk", std::string(HASH_CHUNK_SIZE, 'a'),
          "c93eee2d0db02f10acc7460d9576e122dcf8cd53c4bf8dfcae1b3e74ebcfff5a"},
      Row{"one chunk and a byte", std::string(HASH_CHUNK_SIZE + 1, 'a'),
          "4e369b5618643c3abddd027b650bfa54810be3b418028a7c9d82299a59d008e8"},
      Row{"a million a", std::string(1000000, 'a'),
          "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  const TempDir dir;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    auto file = platform::open_for_verification(dir.file("f", row.content).string());
    ASSERT_TRUE(file.ok());
    auto digest = file_sha256_hex(file->get());
    ASSERT_TRUE(digest.ok());
    EXPECT_EQ(*digest, row.digest);
  }
}

// A pipe hands out short reads: only the bytes each read returned may be hashed.
TEST(FileSha256Hex, HashesExactlyTheBytesOfShortReads) {
  auto pipe = platform::create_capture_pipe();
  ASSERT_TRUE(pipe.ok());
  std::thread writer([fd = static_cast<int>(pipe->write_end.get())] {
    const std::string message = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";
    for (std::size_t at = 0; at < message.size(); at += 5) {
      ASSERT_GT(::write(fd, message.data() + at, std::min<std::size_t>(5, message.size() - at)), 0);
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
  std::thread closer([&] {
    writer.join();
    pipe->write_end.close();
  });
  auto digest = file_sha256_hex(pipe->read_end.get());
  closer.join();
  ASSERT_TRUE(digest.ok());
  EXPECT_EQ(*digest, "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
}

TEST(FileSha256Hex, ContentBeyondTheBoundIsAFailure) {
  const TempDir dir;
  const std::string content(HASH_CHUNK_SIZE + 1, 'a');
  for (const auto& [bound, ok] : {std::pair{HASH_CHUNK_SIZE + 1, true}, std::pair{HASH_CHUNK_SIZE, false}}) {
    SCOPED_TRACE(bound);
    auto file = platform::open_for_verification(dir.file("f", content).string());
    ASSERT_TRUE(file.ok());
    auto digest = file_sha256_hex(file->get(), bound);
    ASSERT_EQ(digest.ok(), ok);
    if (ok) {
      EXPECT_EQ(*digest, "4e369b5618643c3abddd027b650bfa54810be3b418028a7c9d82299a59d008e8");
    } else {
      EXPECT_EQ(digest.error().code, 223u);  // ERROR_FILE_TOO_LARGE
    }
  }
}

TEST(FileSha256Hex, AReadFailureIsReported) {
  // A write-only descriptor cannot be read: the failure comes back instead of a digest.
  const TempDir dir;
  const int fd = ::open(dir.file("w", "x").c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  const platform::UniqueHandle owner(fd);
  auto digest = file_sha256_hex(fd);
  ASSERT_FALSE(digest.ok());
  EXPECT_EQ(digest.error().code, 6u);  // EBADF: ERROR_INVALID_HANDLE
}

TEST(VerifyExecutable, RefusesWithAnEmptyDigestWhenTheFileCannotBeHashed) {
  const TempDir dir;
  const fs::path fifo = dir.path() / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const fs::path unreadable = dir.file("unreadable", "x");
  // Sparse: no disk space, and hashing it would take seconds and give a digest, so an empty digest
  // shows it was refused by its size alone.
  const fs::path huge = dir.file("huge", "");
  fs::resize_file(huge, MAX_IMAGE_SIZE + 1);
  fs::permissions(unreadable, fs::perms::none);
  struct Row {
    const char* label;
    std::string path;
  };
  const std::array rows{
      Row{"missing file", (dir.path() / "missing").string()},
      Row{"missing directory", (dir.path() / "missing" / "core").string()},
      Row{"directory", dir.path().string()},
      Row{"empty path", ""},
      Row{"NUL inside the path", SAMPLE_CORE + std::string(1, '\0') + "x"},
      Row{"FIFO (must not wait for a writer)", fifo.string()},
      Row{"device", "/dev/zero"},
      Row{"larger than 4 GiB", huge.string()},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    auto result = verify_executable(row.path);
    ASSERT_TRUE(std::holds_alternative<std::string>(result));
    EXPECT_EQ(std::get<std::string>(result), refusal(""));
  }
  if (::geteuid() != 0) {  // root reads regardless of permissions
    auto result = verify_executable(unreadable.string());
    ASSERT_TRUE(std::holds_alternative<std::string>(result));
    EXPECT_EQ(std::get<std::string>(result), refusal(""));
  }
}

TEST(VerifyExecutable, RefusesOtherContentWithItsDigest) {
  const TempDir dir;
  auto result = verify_executable(dir.file("other", "abc").string());
  ASSERT_TRUE(std::holds_alternative<std::string>(result));
  EXPECT_EQ(std::get<std::string>(result),
            refusal("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"));
}

TEST(VerifyExecutable, AcceptsTheAllowedFileAndKeepsItOpen) {
  {
    auto file = platform::open_for_verification(SAMPLE_CORE);
    ASSERT_TRUE(file.ok());
    auto digest = file_sha256_hex(file->get());
    ASSERT_TRUE(digest.ok());
    if (*digest != ALLOWED_CORE_SHA256) GTEST_SKIP() << "this build allows another digest than the sample core's";
  }
  auto result = verify_executable(SAMPLE_CORE);
  ASSERT_TRUE(std::holds_alternative<VerifiedExecutable>(result));
  auto& verified = std::get<VerifiedExecutable>(result);
  EXPECT_EQ(verified.path, SAMPLE_CORE);
  ASSERT_TRUE(verified.file.valid());
  // Still open, on the same file, and not inheritable.
  struct stat opened {};
  struct stat named {};
  ASSERT_EQ(::fstat(static_cast<int>(verified.file.get()), &opened), 0);
  ASSERT_EQ(::stat(SAMPLE_CORE.c_str(), &named), 0);
  EXPECT_EQ(opened.st_ino, named.st_ino);
  EXPECT_EQ(::fcntl(static_cast<int>(verified.file.get()), F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
}

// The digest of the whole file, hashed in one go; empty if the file cannot be read.
std::string whole_file_digest(const fs::path& path) {
  auto file = platform::open_for_verification(path.string());
  if (!file.ok()) return {};
  auto digest = file_sha256_hex(file->get());
  return digest.ok() ? *digest : std::string();
}

// A file of two and a half slices: opened and sized in the first step, then hashed a slice per step,
// with what is left shrinking by a slice each time, to the digest of the whole file.
TEST(SlicedVerification, HashesASliceAStepToTheDigestOfTheWholeFile) {
  const TempDir dir;
  std::string content(static_cast<std::size_t>(HASH_SLICE_SIZE * 5 / 2), '\0');
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 7 + i / 4096);
  const fs::path path = dir.file("large", content);
  const std::string whole = whole_file_digest(path);
  ASSERT_FALSE(whole.empty());

  SlicedVerification verification(path.string());
  EXPECT_EQ(verification.remaining(), 0u);  // not yet opened
  std::vector<std::uint64_t> remaining;
  while (!verification.step()) {
    remaining.push_back(verification.remaining());
    ASSERT_LT(remaining.size(), 10u);
  }
  const std::vector<std::uint64_t> expected{content.size(), content.size() - HASH_SLICE_SIZE,
                                            content.size() - 2 * HASH_SLICE_SIZE};
  EXPECT_EQ(remaining, expected);
  auto outcome = verification.take_outcome();
  ASSERT_TRUE(std::holds_alternative<std::string>(outcome));
  EXPECT_EQ(std::get<std::string>(outcome), refusal(whole));
}

// POSIX cannot keep a writer away: a file that grows past the size it had when opened is hashed to
// its end as before, but no longer counts as nearly done, which would put it ahead of every other.
TEST(SlicedVerification, AFileThatGrowsPastItsSizeIsNoLongerNearlyDone) {
  const TempDir dir;
  const fs::path path = dir.file("growing", std::string(1000, 'a'));
  SlicedVerification verification(path.string());
  ASSERT_FALSE(verification.step());
  EXPECT_EQ(verification.remaining(), 1000u);
  std::ofstream(path, std::ios::binary | std::ios::app) << std::string(static_cast<std::size_t>(HASH_SLICE_SIZE), 'b');
  ASSERT_FALSE(verification.step());
  EXPECT_EQ(verification.remaining(), MAX_IMAGE_SIZE - HASH_SLICE_SIZE);
  while (!verification.step()) {
  }
  const std::string whole = whole_file_digest(path);
  ASSERT_FALSE(whole.empty());
  auto outcome = verification.take_outcome();
  ASSERT_TRUE(std::holds_alternative<std::string>(outcome));
  EXPECT_EQ(std::get<std::string>(outcome), refusal(whole));
}

}  // namespace
}  // namespace norvale::hub
