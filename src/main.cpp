// Interim entry: runs the control API directly until the service host lands.
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

#include "service/hub/endpoint.h"

int main() {
  asio::io_context workers;
  auto guard = asio::make_work_guard(workers);
  const unsigned count = std::max(1u, std::thread::hardware_concurrency());
  std::vector<std::thread> pool;
  for (unsigned i = 0; i < count; ++i) pool.emplace_back([&workers] { workers.run(); });
  asio::io_context service;
  asio::co_spawn(service, norvale::hub::serve_control_api(workers), asio::detached);
  service.run();
  guard.reset();
  workers.stop();
  for (auto& t : pool) t.join();
  return 0;
}
