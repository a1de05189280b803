// Single-route probes through the stand-in proxy core in its probe role:
// the request line it reads, the rows taken from its answer, and the ends
// of the core on every way out.
#include "app/core/api/api_client.h"
#include "app/features/android_auto/quality/quality_io.h"
#include "tests/app/support/task_outcome.h"
#include "tests/app/support/waits.h"

#include <QElapsedTimer>
#include <QTemporaryDir>

#include <unistd.h>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace kalo::app {
namespace {

using namespace std::chrono_literals;
using testing::Outcome;
using testing::runToEnd;
using testing::runUntil;

const std::string kCore = KALO_STANDIN_CORE_PATH;
constexpr char kAdapter[] = "Ethernet 2";

// Probes never reach the service.
class NoNetwork final : public HttpAdapter {
 public:
  QCoro::Task<http::Result> fetch(ApiRequest) override {
    co_return http::Error{http::Error::Kind::Transport, "no network in this test"};
  }
  void close(bool) override {}
};

std::string readText(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
}

// No process has the id any more: it ended and was reaped.
bool gone(int pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

// A profile whose scenario outbound tells the stand-in how to answer.
std::string profileWith(const nlohmann::json& probe, const std::string& padding = "") {
  // The profile travels as a JSON string inside the JSON request line. The non-ASCII letter, the
  // quotes and the backslash in the remarks therefore have to survive a second round of escaping.
  nlohmann::ordered_json profile = {
      {"remarks", "Zürich \"edge\" \\ 1"},
      {"outbounds",
       {{{"tag", "r1"}, {"protocol", "vless"}},
        {{"tag", "standin-scenario"}, {"protocol", "freedom"}, {"settings", {{"standin", {{"probe", probe}}}}}}}},
  };
  if (!padding.empty()) profile["padding"] = padding;
  return profile.dump();
}

const nlohmann::json kRow = {{"tag", "r1"},    {"ok", true},       {"ms", 140},
                             {"bytes", 32768}, {"transferMs", 90}, {"sampledAt", 1700000000000},
                             {"country", "NL"}};

const nlohmann::json kRows = nlohmann::json::array({kRow});

// Converts through text so that the rows compare as plain nlohmann values, where the order of keys
// inside an object does not matter. The order of the rows still does.
nlohmann::json rowsOf(const std::vector<Json>& rows) {
  nlohmann::json out = nlohmann::json::array();
  for (const Json& row : rows) out.push_back(nlohmann::json::parse(row.dump()));
  return out;
}

class QualityProbeTest : public ::testing::Test {
 protected:
  QualityProbeTest() {
    // The container link is cached process-wide; each test looks afresh.
    QualityIo::invalidateWindowsNetwork();
    ApiClientOptions options;
    options.baseUrl = "https://api.test/v1";
    client_ = std::make_unique<ApiClient>(std::move(options), std::make_unique<NoNetwork>());
    ::setenv("KALO_STANDIN_PROBE_RECORD", recordFile().c_str(), 1);
  }
  // Kills cores that a failed test left behind, which could otherwise sleep for up to 30 seconds.
  // Only pids that record() has seen are known here.
  ~QualityProbeTest() override {
    ::unsetenv("KALO_STANDIN_PROBE_RECORD");
    QualityIo::invalidateWindowsNetwork();
    for (int pid : pids_) {
      if (!gone(pid)) ::kill(pid, SIGKILL);
    }
  }

  // The lookup reads link_ when it runs, not when the instance is made, and captures the fixture,
  // so the instance must not outlive it. The limit defaults to 10 s, well above what a prompt
  // answer needs.
  std::unique_ptr<QualityIo> makeIo(std::chrono::milliseconds limit = 10s) {
    QualityIoOptions options;
    options.probeProgram = kCore;
    options.probeLimit = limit;
    options.containerLookup = [this]() -> QCoro::Task<QualityLink> {
      ++lookups_;
      QualityLink copy = link_;  // QCoro moves from what it is given
      co_return copy;
    };
    return std::make_unique<QualityIo>(
        *client_, [] { return std::shared_ptr<Preferences>(); }, std::move(options));
  }

  std::string recordFile() const { return folder_.filePath("probe.json").toStdString(); }
  // What the probe core recorded once its input ended; empty when none ran.
  nlohmann::json record(int waitMs = 5000) {
    nlohmann::json found;
    runUntil(
        [&] {
          // Parsing without exceptions turns a missing, empty or half-written file into a
          // discarded value, which is no object, so the polling simply goes on.
          found = nlohmann::json::parse(readText(recordFile()), nullptr, false);
          return found.is_object() && found.contains("rest");
        },
        waitMs);
    // A record that has a pid but no "rest" when the wait runs out is still used, so the process
    // can be watched and cleaned up.
    if (!found.is_object() || !found.contains("pid")) return nlohmann::json::object();
    pids_.push_back(found["pid"].get<int>());
    return found;
  }
  // Waits up to 5 s for the record, which also makes it the way to be sure that a core is running
  // before a test cancels it. Gives 0 when there is no record.
  int corePid() { return record().value("pid", 0); }
  // Looks once without waiting, so it is meant for after the probe has ended.
  bool coreStarted() const { return std::filesystem::exists(recordFile()); }

  // Starts a probe that the test ends some other way.
  std::shared_ptr<std::optional<Outcome<std::vector<Json>>>> startProbe(QualityIo& io, const std::string& profile) {
    // The outer optional stays empty while the probe runs; the outcome inside then tells rows from
    // an exception. Shared ownership lets the coroutine write its result whatever the test has let
    // go of by then.
    auto out = std::make_shared<std::optional<Outcome<std::vector<Json>>>>();
    running_.push_back(collect(io.probeCandidate(profile, "r1", true), out));
    return out;
  }
  // Static, with both arguments by value, so the coroutine frame owns all it needs across the
  // suspension and refers to no fixture.
  static QCoro::Task<> collect(QCoro::Task<std::vector<Json>> task,
                               std::shared_ptr<std::optional<Outcome<std::vector<Json>>>> out) {
    QCoro::Task<Outcome<std::vector<Json>>> waiting = testing::captured(std::move(task));
    *out = co_await std::move(waiting);
  }

  QTemporaryDir folder_{"/tmp/kalo-quality-probe-XXXXXX"};
  std::unique_ptr<ApiClient> client_;
  QualityLink link_{QString::fromLatin1(kAdapter), QStringLiteral("ethernet"), QStringLiteral("link-1"),
                    QStringLiteral("nic-1"), true};
  int lookups_ = 0;
  std::vector<int> pids_;
  std::vector<QCoro::Task<>> running_;
};

TEST_F(QualityProbeTest, SendsOneRequestLineAndGivesTheObjectRows) {
  // Of the six elements only the two objects may come back, in their order. The second has nothing
  // but a tag, so rows are not dropped for lacking other fields.
  const nlohmann::json answer = nlohmann::json::array({kRow, 5, "text", nullptr, {{"tag", "r2"}}, {1, 2}});
  // The second profile is larger than a pipe holds at once.
  for (const auto& [vpnActive, padding] : {std::pair{true, std::size_t{0}}, std::pair{false, std::size_t{300'000}}}) {
    SCOPED_TRACE(padding);
    std::filesystem::remove(recordFile());
    const std::string profile = profileWith({{"rows", answer}}, std::string(padding, 'p'));
    const std::unique_ptr<QualityIo> io = makeIo();
    const Outcome<std::vector<Json>> rows = runToEnd(io->probeCandidate(profile, "r1", vpnActive));
    ASSERT_TRUE(rows.value);
    EXPECT_EQ(rowsOf(*rows.value), nlohmann::json::array({kRow, {{"tag", "r2"}}}));

    const nlohmann::json r = record();
    EXPECT_EQ(r["argv"], nlohmann::json({kCore, "kalo-brio-probe"}));
    // Written out by hand because dumping a nlohmann object would sort the keys. This pins the key
    // order, the absence of spaces and the closing line feed.
    const std::string line = R"({"profile":)" + nlohmann::json(profile).dump() +
                             R"(,"tags":["r1"],"adapter":"Ethernet 2")" + R"(,"vpnActive":)" +
                             (vpnActive ? "true" : "false") + "}\n";
    EXPECT_EQ(r["line"], line);
    EXPECT_EQ(r["rest"], "");              // then the end of input
    // Asked without polling: the core must already be reaped. A missing pid becomes 0, which makes
    // kill address the test's own process group and succeed, so the check then fails.
    EXPECT_TRUE(gone(r.value("pid", 0)));  // ended and reaped
  }
}

TEST_F(QualityProbeTest, OnlyAListPrintedByACleanExitGivesRows) {
  const nlohmann::json& rows = kRows;
  // 1 MiB is 1,048,576 bytes. The list takes 104 bytes and the line feed one, so 1,048,471 bytes
  // of padding reach the limit exactly and one more passes it.
  const std::int64_t limit = 1 << 20;
  // The answer is padding, the list and a line feed.
  const std::int64_t listBytes = static_cast<std::int64_t>(rows.dump().size()) + 1;
  const struct {
    const char* what;
    nlohmann::json scenario;
    bool givesRows;
  } cases[] = {
      {"a clean exit", {{"rows", rows}}, true},
      {"exit code 1", {{"rows", rows}, {"exitCode", 1}}, false},
      {"an object", {{"rows", kRow}}, false},
      {"a text", {{"rows", "r1"}}, false},
      {"a byte that is not UTF-8", {{"rows", rows}, {"invalidUtf8", true}}, false},
      {"exactly 1 MiB", {{"rows", rows}, {"padBytes", limit - listBytes}}, true},
      {"one byte over 1 MiB", {{"rows", rows}, {"padBytes", limit - listBytes + 1}}, false},
      {"much said on standard error", {{"rows", rows}, {"stderrBytes", 1'000'000}}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove(recordFile());
    const std::unique_ptr<QualityIo> io = makeIo();
    const Outcome<std::vector<Json>> got = runToEnd(io->probeCandidate(profileWith(c.scenario), "r1", true));
    ASSERT_TRUE(got.value);
    // A refused answer is an empty list, not an exception.
    EXPECT_EQ(rowsOf(*got.value), c.givesRows ? rows : nlohmann::json::array());
    const int pid = corePid();
    ASSERT_GT(pid, 0);
    EXPECT_TRUE(runUntil([&] { return gone(pid); }, 5000));
  }
}

TEST_F(QualityProbeTest, AnOversizedAnswerIsNotReadToItsEnd) {
  // The core would go on for half a minute: it is killed once the output
  // passes 1 MiB, long before the time limit.
  const std::unique_ptr<QualityIo> io = makeIo(20s);
  QElapsedTimer elapsed;
  elapsed.start();
  const auto got = runToEnd(
      io->probeCandidate(profileWith({{"rows", kRows}, {"padBytes", 3 << 20}, {"holdMs", 30'000}}), "r1", true));
  // The bound lies below both the 20 s limit and the 30 s hold, so neither of them can be what
  // ended the probe.
  EXPECT_LT(elapsed.elapsed(), 10'000);
  ASSERT_TRUE(got.value);
  EXPECT_TRUE(got.value->empty());
  const int pid = corePid();
  EXPECT_TRUE(runUntil([&] { return gone(pid); }, 5000));
}

TEST_F(QualityProbeTest, TheTimeLimitKillsTheCore) {
  const std::unique_ptr<QualityIo> io = makeIo(300ms);
  QElapsedTimer elapsed;
  elapsed.start();
  const auto got = runToEnd(io->probeCandidate(profileWith({{"rows", kRows}, {"delayMs", 30'000}}), "r1", true));
  // The lower bound shows that the limit was waited out; the upper one that the core's 30 s delay
  // was cut short.
  EXPECT_GE(elapsed.elapsed(), 300);
  EXPECT_LT(elapsed.elapsed(), 10'000);
  ASSERT_TRUE(got.value);
  EXPECT_TRUE(got.value->empty());
  const int pid = corePid();
  ASSERT_GT(pid, 0);
  EXPECT_TRUE(runUntil([&] { return gone(pid); }, 5000));
}

TEST_F(QualityProbeTest, WithoutAnAdapterNameNoCoreStarts) {
  const struct {
    const char* what;
    std::optional<QString> name;
    bool ok;
  } cases[] = {
      {"no name", std::nullopt, true},
      {"an empty name", QString(), true},
      {"the failure link", QString::fromLatin1(kAdapter), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    QualityIo::invalidateWindowsNetwork();
    link_.name = c.name;
    // The failure link keeps a usable name, so that case can only be refused because of ok.
    link_.ok = c.ok;
    const std::unique_ptr<QualityIo> io = makeIo();
    const auto got = runToEnd(io->probeCandidate(profileWith({{"rows", kRows}}), "r1", true));
    ASSERT_TRUE(got.value);
    EXPECT_TRUE(got.value->empty());
    EXPECT_FALSE(coreStarted());
  }
  // One lookup for each case proves that the link was read afresh and that its content, not a
  // skipped lookup, kept the core from starting.
  EXPECT_EQ(lookups_, 3);
}

TEST_F(QualityProbeTest, AFailedLinkLookupIsThrownAndStartsNoCore) {
  QualityIoOptions options;
  options.probeProgram = kCore;
  // The co_return after the throw makes this lambda a coroutine, so the exception is stored in the
  // task and surfaces when it is awaited, not at the call.
  options.containerLookup = []() -> QCoro::Task<QualityLink> {
    throw std::runtime_error("no network tables");
    co_return QualityLink::failure();
  };
  QualityIo io(
      *client_, [] { return std::shared_ptr<Preferences>(); }, std::move(options));
  const auto got = runToEnd(io.probeCandidate(profileWith({{"rows", kRows}}), "r1", true));
  EXPECT_TRUE(testing::thrownAs<std::runtime_error>(got));
  EXPECT_FALSE(coreStarted());
}

TEST_F(QualityProbeTest, ACoreThatCannotStartGivesNoRows) {
  QualityIoOptions options;
  // Nothing creates this file in the temporary folder, so the start fails. Unlike a failed lookup,
  // that ends in an empty list.
  options.probeProgram = folder_.filePath("missing-core").toStdString();
  options.containerLookup = [this]() -> QCoro::Task<QualityLink> {
    QualityLink copy = link_;
    co_return copy;
  };
  QualityIo io(
      *client_, [] { return std::shared_ptr<Preferences>(); }, std::move(options));
  const auto got = runToEnd(io.probeCandidate(profileWith({{"rows", kRows}}), "r1", true));
  ASSERT_TRUE(got.value);
  EXPECT_TRUE(got.value->empty());
}

TEST_F(QualityProbeTest, CancelProbesKillsTheRunningCore) {
  const std::unique_ptr<QualityIo> io = makeIo();
  const std::string slow = profileWith({{"rows", kRows}, {"delayMs", 30'000}});
  auto out = startProbe(*io, slow);
  // Has to come before the cancel: once the pid is known, the cancel meets a live core and not one
  // still being started.
  const int pid = corePid();
  ASSERT_GT(pid, 0);
  EXPECT_FALSE(*out);
  io->cancelProbes();
  ASSERT_TRUE(runUntil([&] { return out->has_value(); }, 5000));
  ASSERT_TRUE((*out)->value);
  EXPECT_TRUE((*out)->value->empty());
  EXPECT_TRUE(gone(pid));

  // The next probe starts afresh.
  std::filesystem::remove(recordFile());
  // Uses the same instance on purpose, since a cancel must end only the probes under way and not
  // block later ones.
  const auto next = runToEnd(io->probeCandidate(profileWith({{"rows", kRows}}), "r1", true));
  ASSERT_TRUE(next.value);
  EXPECT_EQ(rowsOf(*next.value), kRows);
}

TEST_F(QualityProbeTest, ACancelDuringTheLinkLookupStartsNoCore) {
  testing::Hold hold;
  // Closed before the probe starts, so the lookup parks in the hold. The cancel then arrives while
  // there is no process to kill, and opening the hold lets the probe find out that it was
  // cancelled.
  hold.close();
  QualityIoOptions options;
  options.probeProgram = kCore;
  options.containerLookup = [this, &hold]() -> QCoro::Task<QualityLink> {
    QCoro::Task<> passing = hold.pass();
    co_await std::move(passing);
    QualityLink copy = link_;
    co_return copy;
  };
  QualityIo io(
      *client_, [] { return std::shared_ptr<Preferences>(); }, std::move(options));
  auto out = startProbe(io, profileWith({{"rows", kRows}}));
  io.cancelProbes();
  hold.open();
  ASSERT_TRUE(runUntil([&] { return out->has_value(); }, 5000));
  ASSERT_TRUE((*out)->value);
  EXPECT_TRUE((*out)->value->empty());
  EXPECT_FALSE(coreStarted());
}

TEST_F(QualityProbeTest, TheCoreEndsWithItsQualityIo) {
  std::unique_ptr<QualityIo> io = makeIo();
  auto out = startProbe(*io, profileWith({{"rows", kRows}, {"delayMs", 30'000}}));
  const int pid = corePid();
  ASSERT_GT(pid, 0);
  // Destroys the instance while its probe is still suspended. The task lives in the fixture and
  // the result is shared, so both outlast it and the probe can still finish.
  io.reset();
  EXPECT_TRUE(runUntil([&] { return gone(pid); }, 5000));
  // The probe ends without rows and touches nothing of the instance.
  ASSERT_TRUE(runUntil([&] { return out->has_value(); }, 5000));
  ASSERT_TRUE((*out)->value);
  EXPECT_TRUE((*out)->value->empty());
}

}  // namespace
}  // namespace kalo::app
