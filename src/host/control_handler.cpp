#include "host/control_handler.h"

namespace norvale::host {

std::uint32_t control_handler(std::uint32_t control, std::uint32_t, void*, void*) {
  switch (control) {
    case platform::STOP_CONTROL:
      platform::exit_process(0);
    case platform::INTERROGATE_CONTROL:
      return platform::SUCCESS_CODE;
    default:
      return platform::CALL_NOT_IMPLEMENTED_CODE;
  }
}

}  // namespace norvale::host
