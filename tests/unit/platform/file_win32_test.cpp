#include "platform/file.h"

#include <windows.h>

#include <array>
#include <string>

#include <gtest/gtest.h>

#include "platform/wide_win32.h"
#include "win32_test_files.h"

namespace norvale::platform {
namespace {

constexpr std::uint32_t REFUSED_BY_FORM = ERROR_BAD_PATHNAME;

TEST(OpenForVerification, RefusesPipesDevicesAndSharesUnopened) {
  // A live pipe: were it opened, the open would connect to this server (or fail with a pipe error).
  const std::wstring pipe_name = L"\\\\.\\pipe\\norvale-test-" + std::to_wstring(GetCurrentProcessId());
  const HANDLE server = CreateNamedPipeW(pipe_name.c_str(), PIPE_ACCESS_DUPLEX, PIPE_TYPE_BYTE, 1, 0, 0, 0, nullptr);
  ASSERT_NE(server, INVALID_HANDLE_VALUE) << GetLastError();
  const std::string pipe_utf8 = to_utf8(pipe_name).value();
  std::string forward_pipe = pipe_utf8;
  for (char& c : forward_pipe) c = c == '\\' ? '/' : c;

  struct Row {
    const char* label;
    std::string path;
  };
  const std::array rows{
      Row{"named pipe", pipe_utf8},
      Row{"named pipe, forward slashes", forward_pipe},
      Row{"null device", "NUL"},
      Row{"console input", "CONIN$"},
      Row{"share on this machine", "\\\\localhost\\C$\\windows\\notepad.exe"},
      Row{"verbatim share", "\\\\?\\UNC\\localhost\\C$\\windows\\notepad.exe"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    auto file = open_for_verification(row.path);
    ASSERT_FALSE(file.ok());
    EXPECT_EQ(file.error().code, REFUSED_BY_FORM);
  }
  // No client ever came: the server end is still listening, not connected nor left by a client.
  DWORD available = 0;
  EXPECT_FALSE(PeekNamedPipe(server, nullptr, 0, nullptr, &available, nullptr));
  const DWORD state = GetLastError();
  EXPECT_TRUE(state == ERROR_BAD_PIPE || state == ERROR_PIPE_LISTENING) << state;
  CloseHandle(server);
}

TEST(OpenForVerification, OpensLocalFilesInEveryDrivePathForm) {
  ScratchDirectory scratch;
  const std::wstring path = scratch.file(L"core.exe");
  write_file(path, "MZ");
  const std::string plain = to_utf8(path).value();
  std::string forward = plain;
  for (char& c : forward) c = c == '\\' ? '/' : c;
  for (const std::string& name : {plain, forward, "\\\\?\\" + plain, "\\??\\" + plain}) {
    SCOPED_TRACE(name);
    auto file = open_for_verification(name);
    ASSERT_TRUE(file.ok()) << file.error().code;
    EXPECT_EQ(file_size(file->get()).value(), 2u);
  }
}

// Under Wine, Z: is the Unix root, so a character device is reachable by a drive path that the form
// check lets through; the handle's type stops it. Windows has no such path, and the test is skipped.
TEST(OpenForVerification, RefusesAnOpenedHandleThatIsNoDiskFile) {
  auto file = open_for_verification("Z:\\dev\\null");
  ASSERT_FALSE(file.ok());
  if (file.error().code == ERROR_FILE_NOT_FOUND || file.error().code == ERROR_PATH_NOT_FOUND) {
    GTEST_SKIP() << "no Unix root at Z:";
  }
  EXPECT_EQ(file.error().code, static_cast<std::uint32_t>(ERROR_ACCESS_DENIED));
  EXPECT_STREQ(file.error().call, "GetFileType");
}

}  // namespace
}  // namespace norvale::platform
