#pragma once

// Helpers for the POSIX tests that launch children: temporary files, pipes and finding processes.

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace norvale::test {

inline const std::string SAMPLE_CORE = NORVALE_SOURCE_DIR "/tools/sample-core/norvale-sample-core";

class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "norvale-test-XXXXXX").string();
    path_ = ::mkdtemp(pattern.data());
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  std::string file(const std::string& name, const std::string& content, mode_t mode = 0755) const {
    const std::filesystem::path p = path_ / name;
    std::ofstream(p, std::ios::binary | std::ios::trunc) << content;
    ::chmod(p.c_str(), mode);
    return p.string();
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Everything until the end of the data.
inline std::string read_all(int fd) {
  std::string out;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0) return out;
    out.append(buffer, static_cast<std::size_t>(n));
  }
}

inline std::string read_file(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  std::string text = read_all(fd);
  ::close(fd);
  return text;
}

// Live (not zombie) processes whose command line contains `marker`. A process that is still inside
// its exec has an empty command line here: the kernel fills it in while it builds the new image,
// which is after the point where the exec can no longer fail, the point where a parent waiting for
// the exec (CLONE_VFORK, a close-on-exec pipe) goes on. A launch that has just returned can therefore
// not be looked for here at once; see command_line_of.
inline std::string command_line_of(pid_t pid) { return read_file("/proc/" + std::to_string(pid) + "/cmdline"); }

inline std::vector<pid_t> processes_with(const std::string& marker) {
  std::vector<pid_t> found;
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return found;
  while (const dirent* entry = ::readdir(proc)) {
    const std::string name = entry->d_name;
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string text = command_line_of(static_cast<pid_t>(std::stol(name)));
    if (text.find(marker) == std::string::npos) continue;
    const std::string line = read_file("/proc/" + name + "/stat");
    const auto close = line.rfind(')');
    if (close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z') continue;
    found.push_back(static_cast<pid_t>(std::stol(name)));
  }
  ::closedir(proc);
  return found;
}

// The process id behind a pidfd, from the "Pid:" line of its /proc/self/fdinfo entry; 0 if there is none.
inline pid_t pid_of_pidfd(int pidfd) {
  const std::string info = read_file("/proc/self/fdinfo/" + std::to_string(pidfd));
  const auto at = info.find("\nPid:\t");
  return at == std::string::npos ? 0 : static_cast<pid_t>(std::stol(info.substr(at + 6)));
}

// Whether the process behind `pidfd` ends within `limit`: the pidfd becomes readable when it does.
inline bool ends_within(int pidfd, std::chrono::milliseconds limit) {
  pollfd entry{pidfd, POLLIN, 0};
  return ::poll(&entry, 1, static_cast<int>(limit.count())) == 1;
}

inline bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return condition();
}

}  // namespace norvale::test
