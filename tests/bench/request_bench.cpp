// Decoding cost of a realistic request line: a token and a container
// ticket of typical length, adaptive mode, 4 load hints and 32 probe hints.
#include "common/protocol/request.h"

#include <benchmark/benchmark.h>

#include <string>
#include <variant>

namespace {

// Steps of 13 modulo 16 pass through every digit, and `n` shifts the start: hex24(1) begins "741".
// `n` and `n` + 16 give the same string, so the 32 probe hints hold 16 different route ids.
std::string hex24(int n) {
  static const char digits[] = "0123456789abcdef";
  std::string out(24, '0');
  for (int i = 0; i < 24; ++i) out[i] = digits[(n * 7 + i * 13) % 16];
  return out;
}

// The token comes to 501 characters and the ticket to 1881, dots included; together they make up a
// good part of the line.
std::string realisticLine() {
  std::string token = std::string(36, 'h') + "." + std::string(420, 'p') + "." + std::string(43, 's');
  std::string ticket = std::string(36, 'H') + "." + std::string(1800, 'P') + "." + std::string(43, 'S');
  std::string line =
      R"({"token":")" + token + R"(","containerTicket":")" + ticket + R"(","adaptive":true,"loadHints":[)";
  for (int i = 0; i < 4; ++i) {
    line += (i ? "," : "");
    line += R"({"revision":")" + hex24(1) + R"(","networkContext":")" + hex24(2) + R"(","routeId":")" + hex24(10 + i) +
            R"(","until":1765800000,"bps":)" + std::to_string(4000000 + i * 1000) + R"(,"direction":")" +
            (i % 2 ? "up" : "down") + R"("})";
  }
  line += R"(],"loadProbeHints":[)";
  for (int i = 0; i < 32; ++i) {
    line += (i ? "," : "");
    // `fromId` cycles through hex24(10) to hex24(13), the route ids of the four load hints above.
    line += R"({"fromId":")" + hex24(10 + i % 4) + R"(","routeId":")" + hex24(20 + i) + R"(","revision":")" + hex24(1) +
            R"(","until":1765800000,"direction":")" + (i % 2 ? "up" : "down") + R"(","network":"wifi"})";
  }
  return line + "]}";
}

void BM_ParseRequest(benchmark::State& state) {
  const std::string line = realisticLine();
  // Checked once, untimed: a refused line would otherwise measure the error path and look fast.
  if (!std::holds_alternative<kalo::protocol::ProfileRequest>(kalo::protocol::parseRequest(line))) {
    state.SkipWithError("the benchmark line is refused");
    return;
  }
  for (auto _ : state) {
    auto result = kalo::protocol::parseRequest(line);
    benchmark::DoNotOptimize(result);
  }
  // Gives the result as bytes per second too, which stays comparable if the line's length changes.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(line.size()));
  state.counters["line_bytes"] = static_cast<double>(line.size());
}
BENCHMARK(BM_ParseRequest);

}  // namespace
