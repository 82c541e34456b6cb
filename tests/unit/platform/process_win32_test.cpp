#include "platform/process_win32.h"

#include <windows.h>

#include <array>
#include <string>

#include <gtest/gtest.h>

#include "core/command_line.h"
#include "platform/file.h"
#include "platform/process.h"
#include "platform/wide_win32.h"
#include "win32_test_files.h"

namespace norvale::platform {
namespace {

// This test executable stands in for the core: run with a filter that matches no test and an XML
// report, it writes the report and exits with 0, so the report's presence tells whether it ran.
std::wstring own_executable() {
  std::wstring name(32768, L'\0');
  name.resize(GetModuleFileNameW(nullptr, name.data(), static_cast<DWORD>(name.size())));
  return name;
}

std::string utf8(const std::wstring& text) { return to_utf8(text).value(); }

// Two copies of this executable that differ by one trailing byte: both run alike, but they are two
// files with two digests, as the allowed core and a planted look-alike would be.
struct TwoImages {
  ScratchDirectory scratch;
  std::wstring allowed = scratch.file(L"allowed.exe");
  std::wstring other = scratch.file(L"other.exe");
  std::wstring report = scratch.file(L"ran.xml");

  TwoImages() {
    EXPECT_TRUE(CopyFileW(own_executable().c_str(), allowed.c_str(), FALSE)) << GetLastError();
    EXPECT_TRUE(CopyFileW(own_executable().c_str(), other.c_str(), FALSE)) << GetLastError();
    const HANDLE file = CreateFileW(other.c_str(), FILE_APPEND_DATA, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    EXPECT_NE(file, INVALID_HANDLE_VALUE);
    DWORD written = 0;
    EXPECT_TRUE(WriteFile(file, "\0", 1, &written, nullptr));
    CloseHandle(file);
  }

  // The command line the launch is given: the program named as `path`, then a run of no test that
  // leaves its report behind.
  std::string command_line(const std::wstring& path) const {
    return "\"" + utf8(path) + "\" --gtest_filter=NoSuchSuite.NoSuchTest --gtest_output=xml:" + utf8(report);
  }
};

// GTEST_OUTPUT for the children started meanwhile: where a child run of this executable leaves its
// report when its one argument is taken by the filter.
class ReportThroughEnvironment {
 public:
  explicit ReportThroughEnvironment(const std::wstring& report) {
    EXPECT_TRUE(SetEnvironmentVariableW(L"GTEST_OUTPUT", (L"xml:" + report).c_str()));
  }
  ReportThroughEnvironment(const ReportThroughEnvironment&) = delete;
  ReportThroughEnvironment& operator=(const ReportThroughEnvironment&) = delete;
  ~ReportThroughEnvironment() { SetEnvironmentVariableW(L"GTEST_OUTPUT", nullptr); }
};

UniqueHandle open(const std::wstring& path) {
  auto file = open_for_verification(utf8(path));
  EXPECT_TRUE(file.ok()) << (file ? 0 : file.error().code);
  return file ? std::move(file).value() : UniqueHandle();
}

TEST(SameFile, TellsOneFileFromAnother) {
  TwoImages images;
  const std::wstring link = images.scratch.file(L"link.exe");
  ASSERT_TRUE(CreateHardLinkW(link.c_str(), images.allowed.c_str(), nullptr)) << GetLastError();
  const UniqueHandle allowed = open(images.allowed);
  const UniqueHandle allowed_again = open(images.allowed);
  const UniqueHandle through_link = open(link);
  const UniqueHandle other = open(images.other);

  EXPECT_EQ(same_file(allowed.get(), allowed_again.get()).value(), true) << "two handles of one file";
  EXPECT_EQ(same_file(allowed.get(), through_link.get()).value(), true) << "a second name of the file";
  EXPECT_EQ(same_file(allowed.get(), other.get()).value(), false) << "a copy is another file";
  EXPECT_EQ(same_file(other.get(), allowed.get()).value(), false);
}

TEST(SpawnConfirmed, RefusesAnImageThatIsNotTheVerifiedFile) {
  TwoImages images;
  const UniqueHandle verified = open(images.allowed);
  auto pipe = create_capture_pipe();
  ASSERT_TRUE(pipe.ok());
  const std::string command_line = images.command_line(images.other);
  const std::string path = utf8(images.other);  // the request holds views: the texts must outlive it
  const SpawnRequest request{path, "", command_line, verified.get(), pipe->write_end.get()};

  // The name reaches another file than the verified one, as a re-pointed junction would make it.
  auto refused = spawn_confirmed(images.other, request);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().code, IMAGE_NOT_VERIFIED_ERROR);
  // The process was ended (and waited for) before its first instruction: it never wrote its report.
  EXPECT_FALSE(file_exists(images.report));

  // The same launch with the verified file's own name runs.
  auto launched = spawn_confirmed(images.allowed, request);
  ASSERT_TRUE(launched.ok()) << launched.error().call << " " << launched.error().code;
  EXPECT_EQ(wait_process(launched->process.get()).value(), 0u);
  EXPECT_TRUE(file_exists(images.report));
}

TEST(SpawnProcess, RunsTheVerifiedFileWhateverThePathNames) {
  TwoImages images;
  const UniqueHandle verified = open(images.allowed);
  auto pipe = create_capture_pipe();
  ASSERT_TRUE(pipe.ok());
  // The request's path names the other file: only the command line may show it. The process must be
  // created from the handle's file, or its image would not pass the check (refused with 1006 above).
  // One argument, as the service passes it; the report's place goes through the inherited environment.
  const ReportThroughEnvironment report(images.report);
  const std::string arg = "--gtest_filter=NoSuchSuite.NoSuchTest";
  const std::string path = utf8(images.other);
  const std::string command_line = hub::build_command_line(path, arg);
  const SpawnRequest request{path, arg, command_line, verified.get(), pipe->write_end.get()};

  auto launched = spawn_process(request);
  ASSERT_TRUE(launched.ok()) << launched.error().call << " " << launched.error().code;
  EXPECT_EQ(wait_process(launched->process.get()).value(), 0u);
  EXPECT_TRUE(file_exists(images.report));
}

TEST(SpawnProcess, RefusesUnlaunchedWhatAnAnsiProgramWouldSplitOtherwise) {
  // Wine's prefixes use code page 1252, whose best fit makes U+FF02 a double quote.
  ASSERT_EQ(GetACP(), 1252u);
  TwoImages images;
  const UniqueHandle verified = open(images.allowed);
  auto pipe = create_capture_pipe();
  ASSERT_TRUE(pipe.ok());
  const ReportThroughEnvironment report(images.report);
  const std::string path = utf8(images.allowed);
  for (const std::string arg : {"--gtest_filter=\xEF\xBC\x82 --gtest_also_run_disabled_tests \xEF\xBC\x82",
                                "--gtest_filter=NoSuchSuite.NoSuchTest\xE3\x80\x80--gtest_list_tests"}) {
    SCOPED_TRACE(arg);
    const std::string command_line = hub::build_command_line(path, arg);
    const SpawnRequest request{path, arg, command_line, verified.get(), pipe->write_end.get()};
    auto launched = spawn_process(request);
    ASSERT_FALSE(launched.ok());
    EXPECT_EQ(launched.error().code, static_cast<std::uint32_t>(ERROR_INVALID_PARAMETER));
    EXPECT_STREQ(launched.error().call, "WideCharToMultiByte");
    EXPECT_FALSE(file_exists(images.report));
  }
}

}  // namespace
}  // namespace norvale::platform
