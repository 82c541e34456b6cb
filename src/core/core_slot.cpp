#include "core/core_slot.h"

#include <system_error>
#include <thread>
#include <utility>

#include "platform/process.h"
#include "platform/system_message.h"
#include "core/capture.h"
#include "core/command_line.h"
#include "core/log_store.h"

namespace norvale::hub {
namespace {

constexpr std::string_view NUL_IN_ARG_TEXT = "nul byte found in provided data";

// What a failed thread creation reports on Windows (CreateThread), and what pthread_create's EAGAIN
// amounts to: the system is out of the resources a thread needs.
constexpr std::uint32_t ERROR_NOT_ENOUGH_MEMORY = 8;

// With the slot's lock held. The slot is empty afterwards, whatever the termination and the wait did.
void retire_core(CoreSlot& slot) {
  std::optional<CoreProcess> core = std::exchange(slot.core, std::nullopt);
  if (!core) return;
  // Both fail harmlessly when the core has already ended on its own (and been reaped when it did).
  (void)platform::terminate_process(core->process.get(), 1);
  (void)platform::wait_process(core->process.get());
}  // the handles close here

// With the slot's lock held and the slot empty. Returns the launch failure text, or empty on success.
std::string launch(CoreSlot& slot, VerifiedExecutable exe, std::string_view arg) {
  if (arg.find('\0') != std::string_view::npos) return std::string(NUL_IN_ARG_TEXT);
  const std::string command_line = build_command_line(exe.path, arg);

  auto pipe = platform::create_capture_pipe();
  if (!pipe) return platform::os_error_text(pipe.error().code);
  auto child = platform::spawn_process(platform::SpawnRequest{
      exe.path, arg, command_line, exe.file.get(), pipe->write_end.get()});
  // Only the core may hold the write end now, so the capture sees the end of the data when it ends.
  pipe->write_end.close();
  exe.file.close();
  if (!child) return platform::os_error_text(child.error().code);

  slot.core = CoreProcess{std::move(child->process), std::move(child->thread)};
  try {
    std::thread([read_end = std::move(pipe->read_end)]() mutable { capture_output(std::move(read_end)); })
        .detach();
  } catch (const std::system_error&) {
    // Without a reader the core would die at its first write to standard error; end it now and say so.
    retire_core(slot);
    return platform::os_error_text(ERROR_NOT_ENOUGH_MEMORY);
  }
  // A core that ends on its own is reaped then, not left a zombie until the next start or stop; its
  // record stays, and the retire's wait then fails harmlessly. Should the watch be impossible now,
  // that retire reaps it as before.
  (void)platform::reap_when_ended(slot.core->process.get());
  return {};
}

}  // namespace

CoreSlot& core_slot() {
  // Never destroyed: the slot lives until the process ends, whatever other threads are doing then.
  static CoreSlot* const slot = new CoreSlot();
  return *slot;
}

std::string start_core(VerifiedExecutable exe, std::string_view arg) {
  CoreSlot& slot = core_slot();
  const std::lock_guard lock(slot.mutex);
  retire_core(slot);
  std::string failure = launch(slot, std::move(exe), arg);
  if (!failure.empty()) append_log(failure);
  return failure;
}

std::string stop_core() {
  CoreSlot& slot = core_slot();
  const std::lock_guard lock(slot.mutex);
  retire_core(slot);
  return {};
}

}  // namespace norvale::hub
