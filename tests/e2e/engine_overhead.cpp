// Measures the engine's own share of the time to connect: from the request
// line to {"state":"connected"}, minus the stand-in core's time from its
// start to its adapter being up. Runs inside a private network namespace
// (root). Usage: engine_overhead [runs]
#include "tests/e2e/namespace_setup.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>

using namespace kalo::e2e;
using Json = nlohmann::json;

namespace {

std::int64_t nowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

int main(int argc, char** argv) {
  // A count below one, or text that is no number and so reads as 0, becomes one run; the summary
  // at the end needs at least one entry.
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 10;
  if (auto reason = enterPrivateNamespace()) {
    std::cerr << "engine_overhead: " << *reason << "\n";
    return 2;
  }
  ServiceInNamespace setup;
  setup.service().healthy();
  const std::string record = setup.service().caFile() + ".core.json";
  setup.service().rule(
      {{"path", "/v1/subscription/auto"},
       {"body", profileFor({{"recordFile", record}, {"statsIntervalMs", 0}}, "aaaaaaaaaaaaaaaaaaaaaaaa")}});

  std::vector<std::int64_t> overhead, total;
  for (int i = 0; i < runs; ++i) {
    EngineProcess engine;
    // Taken after the launch, so starting the process is left out except for what it still has to
    // do before it reads the line.
    const std::int64_t sent = nowMs();
    engine.send("{\"token\":\"aa.bb.cc\"}\n");
    std::optional<std::string> frame = engine.nextFrame();
    const std::int64_t connected = nowMs();
    if (!frame || *frame != "{\"state\":\"connected\"}\n") {
      std::cerr << "run " << i << ": no connection: " << frame.value_or("(nothing)") << "\n";
      // No grace here: an engine still running is killed at once, then any core it left.
      engine.waitForExit(std::chrono::milliseconds(0));
      endLeftoverProcesses();
      return 1;
    }
    std::ifstream in(record);
    Json core = Json::parse(in, nullptr, false);
    const std::int64_t coreOwn = core["adapterUpMs"].get<std::int64_t>() - core["startedMs"].get<std::int64_t>();
    total.push_back(connected - sent);
    // With 500 ms from request to frame and a core that took 320 ms, 180 ms count as the engine's.
    overhead.push_back(connected - sent - coreOwn);
    engine.closeInput();
    // Reading to the end and then waiting for the exit finishes this run before the next one needs
    // the same adapter.
    while (engine.nextFrame()) {
    }
    engine.waitForExit();
    std::printf("run %2d: request to connected %4lld ms, core start to adapter up %3lld ms, engine %4lld ms\n", i + 1,
                static_cast<long long>(total.back()), static_cast<long long>(coreOwn),
                static_cast<long long>(overhead.back()));
  }
  // Sorted only now, since each run prints back() as its own result. For ten runs the median is
  // entry 5, the sixth smallest.
  std::sort(overhead.begin(), overhead.end());
  std::printf("engine overhead over %d runs: min %lld ms, median %lld ms, max %lld ms\n", runs,
              static_cast<long long>(overhead.front()), static_cast<long long>(overhead[overhead.size() / 2]),
              static_cast<long long>(overhead.back()));
  return 0;
}
