/*
 * Tests the owning handle wrapper on Win32: closing releases the kernel handle and empties the
 * wrapper, a move hands ownership over, and neither a successful nor a failed close disturbs
 * GetLastError, so an error can still be read after cleanup.
 */
#include "platform/handle.h"

#include <windows.h>

#include <gtest/gtest.h>

namespace norvale::platform {
namespace {

UniqueHandle make_event() {
  HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  EXPECT_NE(event, nullptr);
  return UniqueHandle(reinterpret_cast<NativeHandle>(event));
}

TEST(UniqueHandleWin32, CloseReleasesTheHandleAndKeepsTheLastError) {
  UniqueHandle handle = make_event();
  const HANDLE raw = reinterpret_cast<HANDLE>(handle.get());
  DWORD flags = 0;
  ASSERT_TRUE(GetHandleInformation(raw, &flags));

  // The last error is checked right after the close, before GetHandleInformation, whose expected
  // failure sets an error of its own.
  SetLastError(ERROR_SHARING_VIOLATION);
  handle.close();
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
  EXPECT_FALSE(handle.valid());
  EXPECT_FALSE(GetHandleInformation(raw, &flags)) << "the handle is still open";

  SetLastError(ERROR_ACCESS_DENIED);
  handle.close();  // idempotent: no second CloseHandle
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
}

TEST(UniqueHandleWin32, FailedCloseDoesNotReplaceTheLastError) {
  SetLastError(ERROR_FILE_NOT_FOUND);
  close_native_handle(reinterpret_cast<NativeHandle>(INVALID_HANDLE_VALUE) - 4);  // not a handle
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
}

TEST(UniqueHandleWin32, MoveTransfersOwnership) {
  UniqueHandle first = make_event();
  const NativeHandle raw = first.get();
  UniqueHandle second(std::move(first));
  EXPECT_FALSE(first.valid());  // NOLINT(bugprone-use-after-move): checking the moved-from state
  EXPECT_EQ(second.get(), raw);
  // Equal values alone would not show that the handle survived the move, so the system is asked
  // whether it is still open.
  DWORD flags = 0;
  EXPECT_TRUE(GetHandleInformation(reinterpret_cast<HANDLE>(raw), &flags));
}

}  // namespace
}  // namespace norvale::platform
