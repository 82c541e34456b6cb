#include "host/service_main.h"

#include <dirent.h>

#include <thread>

#include <gtest/gtest.h>

#include "host/runtime.h"

namespace norvale::host {
namespace {

// Outside a dispatcher the handler registration fails, which is the failure path of run_service that a
// test process can reach without a service manager.

TEST(RunService, FailedRegistrationEndsItBeforeTheControlApiStarts) {
  auto runtime = std::move(Runtime::create()).value();
  const platform::Status result = runtime->block_on(run_service(runtime->workers()));
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().code, 1083u);  // ERROR_SERVICE_NOT_IN_EXE
  EXPECT_STREQ(result.error().call, "RegisterServiceCtrlHandlerExW");
}

std::size_t thread_count() {
  std::size_t count = 0;
  DIR* tasks = ::opendir("/proc/self/task");
  if (tasks == nullptr) return 0;
  while (const dirent* entry = ::readdir(tasks)) {
    if (entry->d_name[0] != '.') ++count;
  }
  ::closedir(tasks);
  return count;
}

TEST(ServiceMain, ReturnsAfterAFailedStartWithItsWorkersJoined) {
  // A sanitizer runtime may start a helper thread of its own at the first thread creation; let that
  // happen before counting.
  std::thread([] {}).join();
  const std::size_t before = thread_count();
  ASSERT_GT(before, 0u);
  wchar_t name[] = L"NorvaleHelperService";
  wchar_t* arguments[] = {name, nullptr};
  service_main(1, arguments);
  EXPECT_EQ(thread_count(), before);
}

}  // namespace
}  // namespace norvale::host
