// Decoding cost of start bodies: the usual small one, and a 64 KiB one that is almost entirely a
// member to skip (nested arrays and objects, strings with escapes, numbers).
#include <string>

#include <benchmark/benchmark.h>

#include "api/start_json.h"

namespace {

using norvale::hub::decode_start_json;

// In the raw string each doubled backslash reaches the decoder as a JSON escape, to be decoded to
// one.
constexpr const char* TYPICAL = R"({"path":"C:\\Program Files\\Norvale\\core.exe","arg":"--serve"})";

std::string large_skipped_body() {
  std::string filler;
  // Each element is 95 bytes, so the loop stops after 688 of them, at 65360 bytes; with the
  // wrapper the body is 65404 bytes, just under 64 KiB.
  while (filler.size() < 64 * 1024 - 200) {
    filler += R"({"id":12345,"name":"item \"quoted\" \u00e9\u4e2d","tags":["a","b",true,null],"ratio":-1.25e-3},)";
  }
  // JSON allows no comma after the last array element.
  filler.pop_back();
  // With "arg" behind the filler, the decoder must pass over the whole array to reach it.
  return R"({"path":"C:\\core.exe","extra":[)" + filler + R"(],"arg":"-d"})";
}

void BM_TypicalBody(benchmark::State& state) {
  const std::string body = TYPICAL;
  for (auto _ : state) benchmark::DoNotOptimize(decode_start_json(body));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(body.size()));
}
BENCHMARK(BM_TypicalBody);

void BM_ArrayForm(benchmark::State& state) {
  // Position replaces the member names here: path first, then arg.
  const std::string body = R"(["C:\\Program Files\\Norvale\\core.exe","--serve"])";
  for (auto _ : state) benchmark::DoNotOptimize(decode_start_json(body));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(body.size()));
}
BENCHMARK(BM_ArrayForm);

void BM_LargeSkippedMember(benchmark::State& state) {
  const std::string body = large_skipped_body();
  // Checked once before timing, because a refusal could end early and still be credited with the
  // full body size.
  if (!std::holds_alternative<norvale::hub::StartParams>(decode_start_json(body))) {
    state.SkipWithError("the benchmark body does not decode");
    return;
  }
  for (auto _ : state) benchmark::DoNotOptimize(decode_start_json(body));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(body.size()));
}
BENCHMARK(BM_LargeSkippedMember);

void BM_RefusedBody(benchmark::State& state) {
  // The number stands where StartParams holds text, after a valid path has been read.
  const std::string body = R"({"path":"C:\\core.exe","arg":1.5e300})";
  for (auto _ : state) benchmark::DoNotOptimize(decode_start_json(body));
}
BENCHMARK(BM_RefusedBody);

}  // namespace
