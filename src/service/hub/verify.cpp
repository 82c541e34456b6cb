// Placeholder until verification lands: refuses every file.
#include "service/hub/verify.h"

#include "build_config.h"

namespace norvale::hub {

std::variant<VerifiedExecutable, std::string> verify_executable(std::string) {
  return std::string("The SHA256 hash of the program requesting execution is: . The helper program only allows "
                     "execution of applications with the SHA256 hash: ") +
         std::string(ALLOWED_CORE_SHA256) + ".";
}

}  // namespace norvale::hub
