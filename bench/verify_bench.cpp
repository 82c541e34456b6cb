// Verification throughput: file_sha256_hex on a 256 MiB file in the page cache, next to
// `openssl dgst -sha256` on the same file in the same run. The file is NORVALE_BENCH_FILE, or a file of
// random bytes created in the temporary directory on first use.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sys/resource.h>
#include <string>
#include <vector>

#include "platform/file.h"
#include "core/verify.h"

namespace {

constexpr std::uintmax_t FILE_SIZE = 256u << 20;

const std::string& bench_file() {
  static const std::string path = [] {
    const char* given = std::getenv("NORVALE_BENCH_FILE");
    std::string p = given != nullptr ? given : (std::filesystem::temp_directory_path() / "norvale-bench-256m").string();
    std::error_code ec;
    if (std::filesystem::file_size(p, ec) != FILE_SIZE) {
      std::ofstream out(p, std::ios::binary | std::ios::trunc);
      std::mt19937_64 random(42);
      std::vector<std::uint64_t> block(1 << 16);
      for (std::uintmax_t written = 0; written < FILE_SIZE; written += block.size() * sizeof block[0]) {
        for (auto& word : block) word = random();
        out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(block.size() * sizeof block[0]));
      }
    }
    // Read it once so that every measured run reads from the page cache.
    std::ifstream in(p, std::ios::binary);
    std::vector<char> sink(1 << 20);
    while (in.read(sink.data(), static_cast<std::streamsize>(sink.size()))) {
    }
    return p;
  }();
  return path;
}

void BM_FileSha256Hex(benchmark::State& state) {
  const std::string& path = bench_file();
  for (auto _ : state) {
    auto file = norvale::platform::open_for_verification(path);
    if (!file) {
      state.SkipWithError("open failed");
      return;
    }
    auto digest = norvale::hub::file_sha256_hex(file->get());
    if (!digest) {
      state.SkipWithError("read failed");
      return;
    }
    benchmark::DoNotOptimize(digest->data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * FILE_SIZE));
}

double children_cpu_seconds() {
  rusage usage{};
  ::getrusage(RUSAGE_CHILDREN, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

void BM_OpensslDgst(benchmark::State& state) {
  const std::string command = "openssl dgst -sha256 '" + bench_file() + "'";
  const double cpu_before = children_cpu_seconds();
  for (auto _ : state) {
    FILE* pipe = ::popen(command.c_str(), "r");
    char line[512];
    const bool read = pipe != nullptr && std::fgets(line, sizeof line, pipe) != nullptr;
    if (pipe == nullptr || ::pclose(pipe) != 0 || !read) {
      state.SkipWithError("openssl dgst failed");
      return;
    }
  }
  // The CPU time of the benchmark process does not include the child's; on a loaded machine the CPU
  // time is the steadier figure, so the child's is reported beside it (user + system, per run).
  state.counters["child_cpu_ms"] = (children_cpu_seconds() - cpu_before) * 1e3 / static_cast<double>(state.iterations());
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * FILE_SIZE));
}

// Wall-clock time for both: the openssl run happens in a child process.
BENCHMARK(BM_FileSha256Hex)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_OpensslDgst)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

}  // namespace
