#pragma once

#include "app/core/async/cancel_token.h"
#include "app/core/json/json_values.h"
#include "app/core/provider/provider_container.h"
#include "app/features/android_auto/quality/quality_values.h"

#include <QByteArray>
#include <QCoroTask>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kalo::http {
struct TestRouting;
}

namespace kalo::app {

class ApiClient;
class Preferences;

// The timed download of one quality node's survey object.
struct SurveySample {
  bool ok = false;
  std::int64_t ms = 0;  // until the answer's head
  std::int64_t bytes = 0;
  std::int64_t transferMs = 0;  // of the body
  bool operator==(const SurveySample&) const = default;
};

// The measured network links, looked up at most once per 30 s while the
// network does not change: one lookup in flight, shared by its callers; a
// lookup overtaken by `invalidate` is repeated. Failures are never kept.
class WindowsNetworkCache {
 public:
  using Lookup = std::function<QCoro::Task<QualityLink>()>;
  static constexpr std::chrono::milliseconds kLifetime{30'000};

  QCoro::Task<QualityLink> read(Lookup lookup);
  void invalidate();
  std::int64_t generation() const { return generation_; }

 private:
  struct InFlight;
  std::int64_t generation_ = 0;
  std::optional<QualityLink> cached_;
  std::int64_t cachedAt_ = 0;  // monotonic
  std::shared_ptr<InFlight> inFlight_;
};

// What tests of QualityIo change: where the survey connects and whom it
// trusts, the proxy core run for probes, the probe time limit, and the link
// lookups.
struct QualityIoOptions {
  const http::TestRouting* surveyRouting = nullptr;
  std::optional<std::string> probeProgram{};  // default: runtime/xray beside the executable
  std::chrono::milliseconds probeLimit{20'000};
  WindowsNetworkCache::Lookup qualityLookup{};    // default: the system's link
  WindowsNetworkCache::Lookup containerLookup{};  // default: the system's link with its name
};

// The input and output of route quality measurement: the network link,
// the service's catalog and samples, the survey of a quality node, route
// probes through the proxy core, and the scheduler's stored state. It
// decides nothing itself.
class QualityIo {
 public:
  static constexpr char kStateKey[] = "kalo_auto_quality_v1";
  static constexpr std::int64_t kSurveyBytes = 32'768;
  static constexpr std::int64_t kMaxSampleMs = 15'000;
  static constexpr char kSurveyPath[] = "/.well-known/kalo-quality-v1";
  static constexpr char kProbeArgument[] = "kalo-brio-probe";

  QualityIo(ApiClient& client, std::function<std::shared_ptr<Preferences>()> preferences,
            QualityIoOptions options = {});
  virtual ~QualityIo();
  QualityIo(const QualityIo&) = delete;
  QualityIo& operator=(const QualityIo&) = delete;

  // The link that quality measurement measures; never has a name.
  virtual QCoro::Task<QualityLink> link();
  // The link route containers key their networks by; with the adapter's name.
  virtual QCoro::Task<QualityLink> containerLink();
  // A default route changed: both lookups start afresh.
  static void invalidateWindowsNetwork();
  // A link lookup's JSON output ({"id", "nic", "medium", "name"}) as a link;
  // std::invalid_argument when it is not UTF-8 JSON.
  static QualityLink windowsLink(const QByteArray& output);

  // The measurement plan for `link`; none for any answer but a readable
  // 200. Transport failures and cancellation throw.
  virtual QCoro::Task<std::optional<QualityCatalog>> catalog(QualityLink link, std::optional<QualitySession> session,
                                                             CancelToken token);
  // The survey of node `host`. Never throws for a network fault.
  virtual QCoro::Task<SurveySample> survey(std::string host, CancelToken token);
  // Uploads samples under the catalog's ticket: true only for 204.
  virtual QCoro::Task<bool> submit(std::string ticket, Json samples, CancelToken token);
  // Probes through the native connection channel; empty where none answers.
  virtual QCoro::Task<std::vector<Json>> probes(std::string profile, std::vector<std::string> tags);
  // One probe of one route through the proxy core; empty on any fault of
  // the probe; a failed link lookup throws.
  virtual QCoro::Task<std::vector<Json>> probeCandidate(std::string profile, std::string tag, bool vpnActive);
  // Ends the probe that runs and keeps the next one from starting.
  virtual void cancelProbes();
  // The scheduler's stored state: an empty object when none is stored;
  // std::invalid_argument when the stored text is no JSON object.
  virtual QCoro::Task<Json> load();
  virtual QCoro::Task<> save(Json state);

 protected:
  // For fakes that override every call.
  QualityIo();

 private:
  struct ProbeSlot;
  ApiClient* client_ = nullptr;
  std::function<std::shared_ptr<Preferences>()> openPreferences_;
  std::shared_ptr<Preferences> preferences_;
  QualityIoOptions options_;
  std::shared_ptr<ProbeSlot> probe_;
  bool cancelled_ = false;
};

// The link route containers key their networks by, read through a
// QualityIo over the API client.
class ContainerNetworkReader {
 public:
  explicit ContainerNetworkReader(std::unique_ptr<QualityIo> io) : io_(std::move(io)) {}
  QCoro::Task<QualityLink> operator()() { return io_->containerLink(); }

 private:
  std::unique_ptr<QualityIo> io_;
};

extern const Provider<ContainerNetworkReader> containerNetworkReaderProvider;

// The link quality measurement measures, read through a QualityIo over the
// API client (the geo report's transport word).
class NetworkLinkReader {
 public:
  explicit NetworkLinkReader(std::unique_ptr<QualityIo> io) : io_(std::move(io)) {}
  virtual ~NetworkLinkReader() = default;
  virtual QCoro::Task<QualityLink> operator()() { return io_->link(); }

 protected:
  NetworkLinkReader() = default;  // for fakes

 private:
  std::unique_ptr<QualityIo> io_;
};

extern const Provider<NetworkLinkReader> networkLinkReaderProvider;

}  // namespace kalo::app
