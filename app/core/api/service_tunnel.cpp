/*
 * Keeps one proxy core running and steers requests through whichever of its local ports proved to
 * work. A start loads the entries, gives each a port, launches the core and lets health checks
 * race; the winner's index in active_ is what findProxy turns into a directive. A reported
 * failure, a retry timer and a resume lead back into ensureStarted. Two guards protect the
 * coroutines: life_ tells whether the tunnel still exists, and generation_ whether a stop came
 * since the work began, so both are compared after a wait before state is changed.
 */
#include "app/core/api/service_tunnel.h"

#include "app/core/api/api_hosts.h"
#include "app/core/api/desktop_tunnel_engine.h"
#include "app/core/api/endpoints.h"
#include "app/core/api/local_port.h"
#include "app/core/async/completion.h"
#include "app/core/async/detached.h"
#include "app/core/storage/preferences.h"
#include "app/core/time/app_clock.h"
#include "common/text.h"

#include <QLoggingCategory>
#include <QUrlQuery>

#include <algorithm>

namespace kalo::app {
namespace {

Q_LOGGING_CATEGORY(lcTunnel, "kalo.api.tunnel")

using namespace std::chrono_literals;

constexpr auto kHealthConnect = 8s;
constexpr auto kHealthHead = 8s;
constexpr auto kHealthBody = 4s;
constexpr auto kFetchLimit = 10s;
constexpr auto kResumeProbe = 1s;
constexpr qsizetype kMaxDocumentCharacters = 16'384;

// Cooldowns are measured on the monotonic clock, so setting the system time neither ends nor
// prolongs them.
std::int64_t nowMonotonic() { return AppClock::instance().monotonicMs(); }

std::int64_t cooldownEnd() {
  return nowMonotonic() + std::chrono::duration_cast<std::chrono::milliseconds>(ServiceTunnel::kCooldown).count();
}

QString apiAddress(const char* path) {
  return QStringLiteral("https://") + apiHost() + QLatin1String(endpoints::kBasePath) + QLatin1String(path);
}

}  // namespace

// One selection: the checks of all candidates fill one slot.
struct ServiceTunnel::Choice {
  // Set by the first healthy check and not changed afterwards; still empty when the selection ends
  // means that no entry won.
  std::optional<std::size_t> chosen;
  // Checks not yet finished. At zero the selection ends even without a winner.
  std::size_t pending = 0;
  Completion decided;
};

ServiceTunnel::ServiceTunnel() : ServiceTunnel(Options{}) {}

ServiceTunnel::ServiceTunnel(Options options) : options_(std::move(options)), entries_(builtInTunnelEntries()) {}

ServiceTunnel::~ServiceTunnel() {
  // Requests still on their way end now; their coroutines find the tunnel gone.
  for (const std::shared_ptr<HttpConnection>& connection : connections_) connection->close();
}

ServiceTunnel& ServiceTunnel::instance() {
  static ServiceTunnel tunnel([] {
    Options options;
    if (std::optional<std::string> program = DesktopTunnelEngine::installed()) {
      options.engine = std::make_unique<DesktopTunnelEngine>(*program);
    }
    options.preferences = [] { return Preferences::openDefault(); };
    return options;
  }());
  return tunnel;
}

QCoro::Task<> ServiceTunnel::ensureStarted() {
  // Any wait may outlast the tunnel. This weak pointer lives in the coroutine's own frame, so it
  // can be asked after the wait without touching a member.
  const std::weak_ptr<int> life = life_;
  const std::function<QCoro::Task<>()> start = [this] {
    // Recorded when the attempt really begins, so a caller that joins it later can tell whether a
    // stop came in between: begun at generation 3 with generation_ now 4 means overtaken.
    startGeneration_ = generation_;
    return runStart();
  };
  while (options_.engine && active_ < 0) {
    // A start a stop overtook ends without effect: wait for it, then start anew.
    const bool overtaken = startInFlight_.running() && startGeneration_ != generation_;
    co_await startInFlight_.run(start);
    // After an attempt that no stop overtook the loop ends even without an active entry. Going
    // round again would retry at once instead of leaving it to the timer set by later().
    if (life.expired() || !overtaken) co_return;
  }
}

QCoro::Task<> ServiceTunnel::runStart() {
  const std::weak_ptr<int> life = life_;
  const std::uint64_t generation = generation_;
  TunnelEngine* engine = options_.engine.get();
  if (engine == nullptr) co_return;
  // While the core runs, entries and ports stay untouched: ports_[i] is the listener the core was
  // configured with for entries_[i], and active_ indexes both. Only the selection is repeated
  // then.
  if (!running_) {
    entries_ = savedEntries();
    ports_.clear();
    // Each entry listens on a port of its own. A port is free only until
    // someone binds it, and the system may offer the one it just gave
    // again: a port already taken by an earlier entry is asked for anew.
    const auto pick = [this]() -> std::optional<int> {
      return options_.freePort ? options_.freePort() : freeLocalPort();
    };
    constexpr int kPortTries = 8;
    for (std::size_t i = 0; i < entries_.size(); ++i) {
      std::optional<int> port;
      for (int tries = 0; tries < kPortTries; ++tries) {
        port = pick();
        if (!port || std::find(ports_.begin(), ports_.end(), *port) == ports_.end()) break;
        port.reset();
      }
      // Eight taken ports in a row leave `port` empty, just as a failed pick does. The list then
      // stays shorter than the entries, the core is not launched, and the attempt ends in a retry.
      if (!port) break;
      ports_.push_back(*port);
    }
    bool started = false;
    if (ports_.size() == entries_.size()) {
      try {
        started = co_await engine->start(serviceTunnelConfig(entries_, ports_), ports_);
      } catch (const std::exception& e) {
        qCWarning(lcTunnel) << "the tunnel core did not start:" << e.what();
      }
      if (life.expired()) co_return;
    }
    // Compared before running_ is written: the stop has already cleared it, and setting it here
    // would mark a stopped core as running.
    if (generation != generation_) {
      // A stop came meanwhile; a core that still came up goes too.
      if (started) co_await engine->stop();
      co_return;
    }
    running_ = started;
    if (!running_) {
      later();
      co_return;
    }
  }
  co_await pick(generation);
  if (life.expired() || generation != generation_ || active_ < 0) co_return;
  // Detached, so callers of ensureStarted do not wait for the download. It comes after the
  // selection because the fetch asks findProxy for its route and can then use the active entry.
  runDetached("the tunnel's entry refresh", [this] { return refreshEntries(); });
}

QCoro::Task<> ServiceTunnel::pick(std::uint64_t generation) {
  const std::weak_ptr<int> life = life_;
  const std::int64_t now = nowMonotonic();
  std::vector<std::size_t> candidates;
  for (std::size_t i = 0; i < entries_.size(); ++i) {
    auto cooling = cooldowns_.find(entries_[i].name);
    // An entry is a candidate again from the very millisecond its cooldown ends: one that failed
    // at 10,000 ms is left out until 190,000 ms.
    if (cooling == cooldowns_.end() || cooling->second <= now) candidates.push_back(i);
  }
  // With failureCount_ at 0 and all entries failing together, the retry after 1 minute finds them
  // still cooling and lands here; the next, 2 minutes later, finds the 180 seconds over.
  if (candidates.empty()) {
    active_ = -1;
    later();
    co_return;
  }
  auto choice = std::make_shared<Choice>();
  // The full count is set before the first check starts, since a check may end before runDetached
  // returns. A count raised in the loop could reach zero too early and end the selection.
  choice->pending = candidates.size();
  // Only a weak reference: the waiting pick and the checks own the choice, so a check that ends
  // after the selection still finds it, and stop() gets null once nobody uses it.
  selection_ = choice;
  for (std::size_t index : candidates) {
    runDetached("a tunnel health check",
                [this, choice, index, generation] { return check(choice, index, generation); });
  }
  if (!choice->decided.done()) co_await choice->decided;
  // This comes before the look at the result: a stop also ends the wait without a choice, and must
  // not lead to a new retry.
  if (life.expired() || generation != generation_) co_return;
  if (!choice->chosen) {
    active_ = -1;
    later();
    co_return;
  }
  active_ = static_cast<int>(*choice->chosen);
  failureCount_ = 0;
  qCInfo(lcTunnel) << "tunnel entry active:" << entries_[*choice->chosen].name;
}

QCoro::Task<> ServiceTunnel::check(std::shared_ptr<Choice> choice, std::size_t index, std::uint64_t generation) {
  const std::weak_ptr<int> life = life_;
  const QString name = entries_[index].name;
  bool healthy = false;
  try {
    // Named: g++ 12 mishandles a temporary task in a co_await expression.
    QCoro::Task<bool> checking = options_.health ? options_.health(ports_[index]) : health(ports_[index]);
    healthy = co_await std::move(checking);
  } catch (const std::exception&) {
    healthy = false;  // a check that fails is an unhealthy entry
  }
  if (life.expired()) {
    // The pick that waits for the choice holds it: it would wait for good.
    choice->decided.finish();
    co_return;
  }
  // With three candidates, the first healthy answer wakes the pick while two checks are pending.
  // Those go on: a healthy one changes nothing, a failed one still puts its entry on cooldown.
  --choice->pending;
  bool wake = choice->pending == 0;
  if (healthy && !choice->chosen) {
    choice->chosen = index;
    wake = true;
  } else if (!healthy && generation == generation_) {
    // A check that a stop overtook failed against a core that is gone:
    // that says nothing about the entry.
    cooldowns_[name] = cooldownEnd();
  }
  if (wake) choice->decided.finish();
}

QCoro::Task<http::Result> ServiceTunnel::fetchOnce(std::shared_ptr<HttpConnection> connection, http::Request request) {
  const std::weak_ptr<int> life = life_;
  // Registered so that the destructor can close it and end the request early. The coroutine's own
  // reference keeps the connection alive until the send returns, even when the tunnel is gone by
  // then.
  connections_.insert(connection);
  // Parsed ahead of the call, because the call moves `request` away.
  const QUrl url(QString::fromStdString(request.url));
  http::Result result = co_await connection->send(std::move(request), url, std::nullopt);
  connection->close();
  if (!life.expired()) connections_.erase(connection);
  co_return result;
}

QCoro::Task<bool> ServiceTunnel::health(int port) {
  // The directive names the port alone, without the DIRECT alternative of findProxy: a direct
  // connection that succeeded would make a dead entry look healthy.
  auto connection = std::make_shared<HttpConnection>(
      [port](const QUrl&) { return QStringLiteral("PROXY 127.0.0.1:%1").arg(port); }, options_.routing);
  http::Request request;
  request.url = apiAddress(endpoints::kHealth).toStdString();
  request.connectTimeout = kHealthConnect;
  request.receiveTimeout = kHealthHead;
  // The total covers the connect, the wait for the head and the body: 8 + 8 + 4 = 20 seconds.
  request.timeout = kHealthConnect + kHealthHead + kHealthBody;
  request.maxBodyBytes = 65'536;
  request.overflow = http::Request::Overflow::Truncate;  // the body is discarded anyway
  const http::Result result = co_await fetchOnce(std::move(connection), std::move(request));
  // From here on only locals are read, so no look at life_ is needed after the wait.
  const auto* response = std::get_if<http::Response>(&result);
  co_return response != nullptr && response->status == 200;
}

std::shared_ptr<Preferences> ServiceTunnel::store() const {
  return options_.preferences ? options_.preferences() : nullptr;
}

std::vector<TunnelEntry> ServiceTunnel::savedEntries() const {
  const std::shared_ptr<Preferences> preferences = store();
  if (!preferences) return builtInTunnelEntries();
  const std::optional<std::string> text = preferences->getString(kServiceTunnelPreference);
  if (!text) return builtInTunnelEntries();
  const std::optional<Json> stored = decodeJson(*text);
  const Json* document = stored ? member(*stored, "doc") : nullptr;
  if (document == nullptr) return builtInTunnelEntries();
  // The stored document is validated again on reading. Any missing or unusable part on the way
  // here falls back to the built-in entries, so the list is never empty.
  return tunnelEntriesFrom(*document).value_or(builtInTunnelEntries());
}

QCoro::Task<> ServiceTunnel::refreshEntries() {
  const std::weak_ptr<int> life = life_;
  const std::shared_ptr<Preferences> preferences = store();
  if (!preferences) co_return;
  if (const std::optional<std::string> text = preferences->getString(kServiceTunnelPreference)) {
    const std::optional<Json> stored = decodeJson(*text);
    if (!stored || !stored->is_object()) co_return;
    const Json* document = member(*stored, "doc");
    if (document != nullptr && !document->is_object()) co_return;
    const std::int64_t fetched = integerMember(*stored, "fetched").value_or(0);
    const std::int64_t lifetime = tunnelDocumentLifetime(document ? member(*document, "ttl") : nullptr);
    // Wall-clock time, as the stamp has to stay meaningful across runs of the app. A negative age
    // means the clock was set back, and the document is fetched again; a missing stamp counts as 0
    // and so as long expired.
    const std::int64_t age = AppClock::instance().nowMs() - fetched;
    // The lifetime is in seconds, the age in milliseconds: a lifetime of 3,600 keeps the document
    // for 3,600,000 ms.
    if (age >= 0 && age < lifetime * 1000) co_return;  // still fresh
  }

  std::shared_ptr<HttpConnection> connection = createHttpClient(options_.routing);
  http::Request request;
  request.url = apiAddress(endpoints::kAppTunnel).toStdString();
  request.connectTimeout = kFetchLimit;
  request.receiveTimeout = kFetchLimit;
  request.timeout = kFetchLimit * 3;
  request.maxBodyBytes = 4 * kMaxDocumentCharacters;  // no longer text can hold 16384 characters
  const http::Result result = co_await fetchOnce(std::move(connection), std::move(request));
  if (life.expired()) co_return;
  const auto* response = std::get_if<http::Response>(&result);
  if (response == nullptr || response->status != 200 || !text::isValidUtf8(response->body)) co_return;
  // The size counts UTF-16 units, so a character outside the basic plane counts twice: 10,000 of
  // them take 40,000 bytes, within the body limit, but 20,000 units, and are refused here.
  if (QString::fromUtf8(response->body).size() > kMaxDocumentCharacters) co_return;
  const std::optional<Json> document = decodeJson(response->body);
  // Parsed only to prove that it is usable; what gets stored is the document as received, which
  // keeps its "ttl" for the next age check.
  if (!document || !tunnelEntriesFrom(*document)) co_return;
  Json stored = Json::object();
  stored["fetched"] = AppClock::instance().nowMs();
  stored["doc"] = *document;
  QString error;
  if (!preferences->set(kServiceTunnelPreference, encodeJson(stored), &error)) {
    qCWarning(lcTunnel) << "the tunnel entries were not stored:" << error;
  }
}

void ServiceTunnel::later() {
  retryTimer_ = std::make_unique<QObject>();  // the previous retry goes with its context
  const int failures = failureCount_;
  // The delays run 1, 2, 4, 8 and then 15 minutes: the inner minimum stops the shift at 16, the
  // outer one cuts that to 15.
  const auto delay = std::chrono::minutes(std::min(1 << std::min(failures, 4), 15));
  failureCount_ = failures + 1;
  AppClock::instance().singleShot(delay, retryTimer_.get(),
                                  [this] { runDetached("the tunnel's retry", [this] { return ensureStarted(); }); });
}

void ServiceTunnel::failed(const QString& name) {
  // Several requests may fail on the same entry. The first report clears active_, so the later
  // ones return here and neither prolong the cooldown nor start another selection.
  if (active_ < 0 || entries_[static_cast<std::size_t>(active_)].name != name) return;
  // The cooldown is set before the new selection so that pick leaves this entry out, and active_
  // is cleared because ensureStarted does nothing while an entry is active.
  cooldowns_[name] = cooldownEnd();
  active_ = -1;
  runDetached("the tunnel's new selection", [this] { return ensureStarted(); });
}

QCoro::Task<bool> ServiceTunnel::waitReady() {
  if (active_ >= 0) co_return true;
  if (!options_.engine) co_return false;
  const std::weak_ptr<int> life = life_;
  co_await withTimeout(ensureStarted(), kReadyWait);  // running out of time is no error here
  // The answer comes from the state, not from how the wait ended. life is asked first, so active_
  // is not read from a tunnel that is gone.
  co_return !life.expired() && active_ >= 0;
}

QCoro::Task<> ServiceTunnel::stop() {
  const std::weak_ptr<int> life = life_;
  retryTimer_.reset();
  active_ = -1;
  // Raised before the selection is woken below, so that the resumed pick sees the change and
  // leaves the state alone.
  ++generation_;
  // A core being started goes too, not only a running one.
  const bool coreMayRun = running_ || startInFlight_.running();
  running_ = false;
  // A selection under way ends now, without a choice, so the next start
  // need not wait for its checks.
  if (std::shared_ptr<Choice> choice = selection_.lock()) choice->decided.finish();
  if (life.expired()) co_return;
  if (options_.engine && coreMayRun) co_await options_.engine->stop();
}

QCoro::Task<> ServiceTunnel::resume() {
  if (!options_.engine) co_return;
  const std::weak_ptr<int> life = life_;
  if (running_ && !ports_.empty()) {
    // One core serves all ports, so any of them tells whether it is alive; the first stands in
    // when no entry is active.
    const int port = ports_[active_ >= 0 ? static_cast<std::size_t>(active_) : 0];
    const bool listening = co_await acceptsConnection(AppClock::instance(), port, kResumeProbe);
    if (life.expired()) co_return;
    if (!listening) co_await stop();
    if (life.expired()) co_return;
  }
  // Does nothing when the probe succeeded and an entry is active; after the stop above it launches
  // the core anew.
  co_await ensureStarted();
}

std::optional<QString> ServiceTunnel::activeName() const {
  if (active_ < 0) return std::nullopt;
  return entries_[static_cast<std::size_t>(active_)].name;
}

int ServiceTunnel::activePort() const { return active_ < 0 ? 0 : ports_[static_cast<std::size_t>(active_)]; }

QString ServiceTunnel::findProxy(const QUrl& url) {
  if (active_ < 0 || url.scheme() != u"https" || !isTunnelledHost(url.host())) return QStringLiteral("DIRECT");
  return QStringLiteral("PROXY 127.0.0.1:%1; DIRECT").arg(activePort());
}

std::unique_ptr<HttpConnection> ServiceTunnel::createHttpClient(const http::TestRouting* routing) {
  // The callback holds a bare pointer to the tunnel, so the connection must not be asked to route
  // a request after the tunnel is destroyed.
  return std::make_unique<HttpConnection>([this](const QUrl& url) { return findProxy(url); }, routing);
}

// Whole host names are compared, so a subdomain of either host goes direct.
bool ServiceTunnel::isTunnelledHost(const QString& host) { return host == apiHost() || host == downloadHost(); }

bool ServiceTunnel::isProviderCheck(const QUrl& url) {
  const QString path = url.path();
  return QUrlQuery(url).queryItemValue(QStringLiteral("directProviderCheck")) == u"1" &&
         (path.endsWith(u"/subscription/auto/container") || path.endsWith(u"/subscription/auto/container/connect"));
}

}  // namespace kalo::app
