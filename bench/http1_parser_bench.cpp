// The head parser runs once per request; a head that arrives in pieces is resumed, not parsed again.
#include <string>

#include <benchmark/benchmark.h>

#include "http/http1_parser.h"

using namespace norvale::hub;

namespace {

// Each iteration parses the whole head from its first byte and writes into the same RequestHead,
// so the loop constructs no head of its own. The request must outlive the loop, since the parsed
// method, target and fields point into its bytes.
void parse(benchmark::State& state, const std::string& request) {
  RequestHead head;
  for (auto _ : state) {
    ParseResult result = parse_request_head(request, head);
    benchmark::DoNotOptimize(result);
    benchmark::DoNotOptimize(head);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * request.size()));
}

void BM_ParsePing(benchmark::State& state) {
  parse(state, "GET /ping HTTP/1.1\r\nHost: 127.0.0.1:47890\r\nUser-Agent: client/1.0\r\nAccept: */*\r\n\r\n");
}
BENCHMARK(BM_ParsePing);

void BM_ParseStart(benchmark::State& state) {
  // The head announces a 58-byte body, but the input stops at the blank line, so only head parsing
  // is timed.
  parse(state,
        "POST /start HTTP/1.1\r\nHost: 127.0.0.1:47890\r\nUser-Agent: client/1.0\r\nAccept: */*\r\n"
        "Content-Type: application/json\r\nContent-Length: 58\r\nExpect: 100-continue\r\nConnection: keep-alive\r\n\r\n");
}
BENCHMARK(BM_ParseStart);

void BM_ParseHundredFields(benchmark::State& state) {
  std::string request = "GET /ping HTTP/1.1\r\n";
  // Lines are 42 bytes for i below 10 and 43 after, so the finished request is 4312 bytes.
  for (int i = 0; i < 100; ++i) request += "X-Field-" + std::to_string(i) + ": some value of moderate length\r\n";
  parse(state, request + "\r\n");
}
BENCHMARK(BM_ParseHundredFields);

}  // namespace
