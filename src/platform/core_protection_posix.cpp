#include "platform/core_protection.h"

#include <cerrno>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "platform/errno_posix.h"
#include "platform/owner_mode.h"

namespace norvale::platform {
namespace {

UnprotectedPlace unexaminable(std::string place, const char* call) {
  const std::uint32_t code = win32_error_from_errno(errno);
  return UnprotectedPlace{std::move(place), std::string("cannot be examined (") + call + ": os error " +
                                                std::to_string(code) + ")"};
}

}  // namespace

std::optional<UnprotectedPlace> find_unprotected_place(NativeHandle file) {
  const int fd = static_cast<int>(file);
  struct stat opened {};
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  if (::fstat(fd, &opened) != 0) return unexaminable(link, "fstat");

  // The kernel's name for the descriptor, every symbolic link on the way already resolved: the folders
  // judged are those the hashed file really sits in, not those the request's path went through.
  std::string path(4096, '\0');
  for (;;) {
    const ssize_t length = ::readlink(link.c_str(), path.data(), path.size());
    if (length < 0) return unexaminable(link, "readlink");
    if (static_cast<std::size_t>(length) < path.size()) {
      path.resize(static_cast<std::size_t>(length));
      break;
    }
    path.resize(path.size() * 2);
  }
  // A file deleted or renamed since the open is reported under a name that is no longer its own (" (deleted)"
  // appended), and a file outside this mount namespace's root under no absolute name at all.
  struct stat named {};
  if (path.empty() || path.front() != '/' || ::stat(path.c_str(), &named) != 0 || named.st_dev != opened.st_dev ||
      named.st_ino != opened.st_ino) {
    return UnprotectedPlace{path, "no longer names the file that was opened"};
  }

  std::vector<OwnerMode> chain;
  chain.push_back(OwnerMode{"/", 0, 0});
  for (std::size_t slash = path.find('/', 1); slash != std::string::npos; slash = path.find('/', slash + 1)) {
    chain.push_back(OwnerMode{path.substr(0, slash), 0, 0});
  }
  for (OwnerMode& folder : chain) {
    struct stat info {};
    if (::stat(folder.path.c_str(), &info) != 0) return unexaminable(folder.path, "stat");
    folder.uid = info.st_uid;
    folder.mode = info.st_mode;
  }
  // The file itself as the descriptor sees it: the very inode that is hashed and then run.
  chain.push_back(OwnerMode{path, opened.st_uid, opened.st_mode});
  return first_unprotected_mode(chain);
}

}  // namespace norvale::platform
