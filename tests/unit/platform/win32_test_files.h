#pragma once

// A scratch directory for the Windows platform tests (Windows build only): made under the user's
// temporary directory and removed, with what it holds, at the end of the test.

#include <windows.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace norvale::platform {

class ScratchDirectory {
 public:
  ScratchDirectory() {
    wchar_t temp[MAX_PATH + 1];
    const DWORD length = GetTempPathW(MAX_PATH + 1, temp);
    EXPECT_GT(length, 0u);
    path_ = std::wstring(temp, length) + L"norvale-test-" + std::to_wstring(GetCurrentProcessId()) + L"-" +
            std::to_wstring(GetTickCount64());
    EXPECT_TRUE(CreateDirectoryW(path_.c_str(), nullptr)) << GetLastError();
  }
  ScratchDirectory(const ScratchDirectory&) = delete;
  ScratchDirectory& operator=(const ScratchDirectory&) = delete;
  ~ScratchDirectory() {
    for (auto it = made_.rbegin(); it != made_.rend(); ++it) DeleteFileW(it->c_str());
    RemoveDirectoryW(path_.c_str());
  }

  // The full name of `name` inside the directory; the file there is deleted at the end.
  std::wstring file(const std::wstring& name) {
    made_.push_back(path_ + L"\\" + name);
    return made_.back();
  }

  const std::wstring& path() const { return path_; }

 private:
  std::wstring path_;
  std::vector<std::wstring> made_;
};

inline void write_file(const std::wstring& path, const std::string& content) {
  const HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  ASSERT_NE(file, INVALID_HANDLE_VALUE) << GetLastError();
  DWORD written = 0;
  EXPECT_TRUE(WriteFile(file, content.data(), static_cast<DWORD>(content.size()), &written, nullptr));
  CloseHandle(file);
}

inline bool file_exists(const std::wstring& path) {
  return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

}  // namespace norvale::platform
