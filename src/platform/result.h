#pragma once

#include <cstdint>
#include <utility>
#include <variant>

namespace norvale::platform {

// A failed system call: the Win32 error code (on POSIX, the errno translated into the Win32 code the
// same failure has on Windows) and the name of the call, for diagnostics whose wording is ours.
// Read the code at the failure site, before any clean-up can overwrite it.
struct SysError {
  std::uint32_t code = 0;
  const char* call = "";
};

// A value or the SysError that prevented it.
template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : state_(std::in_place_index<0>, std::move(value)) {}  // NOLINT: implicit on purpose
  Result(SysError error) : state_(std::in_place_index<1>, error) {}      // NOLINT: implicit on purpose

  bool ok() const { return state_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<0>(state_); }
  const T& value() const& { return std::get<0>(state_); }
  T&& value() && { return std::get<0>(std::move(state_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }

  const SysError& error() const { return std::get<1>(state_); }

 private:
  std::variant<T, SysError> state_;
};

struct Ok {};

// For operations that yield nothing but success.
using Status = Result<Ok>;

}  // namespace norvale::platform
