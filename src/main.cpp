// Interim entry: runs the control API directly until the service host lands. Sends READY=1 to
// NOTIFY_SOCKET when set, so the end-to-end fixtures can already wait for it.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

#include "service/hub/endpoint.h"

namespace {

void notify_ready() {
  const char* path = std::getenv("NOTIFY_SOCKET");
  if (path == nullptr || *path == '\0') return;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path, sizeof(addr.sun_path) - 1);
  if (addr.sun_path[0] == '@') addr.sun_path[0] = '\0';
  const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  const char msg[] = "READY=1";
  ::sendto(fd, msg, sizeof(msg) - 1, 0, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
  ::close(fd);
}

}  // namespace

int main() {
  asio::io_context workers;
  auto guard = asio::make_work_guard(workers);
  const unsigned count = std::max(1u, std::thread::hardware_concurrency());
  std::vector<std::thread> pool;
  for (unsigned i = 0; i < count; ++i) pool.emplace_back([&workers] { workers.run(); });
  notify_ready();
  asio::io_context service;
  asio::co_spawn(service, norvale::hub::serve_control_api(workers), asio::detached);
  service.run();
  guard.reset();
  workers.stop();
  for (auto& t : pool) t.join();
  return 0;
}
