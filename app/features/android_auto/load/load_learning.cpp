/*
 * Gathers the load events of the signed-in account, stores them, uploads them in batches and
 * derives hints for the next connection. session() binds the account and queues the restore;
 * profile() then supplies the directory and ticket, without which observe() learns nothing and
 * flush() sends nothing. observe() merges new events, saves them and tries an upload, which may
 * schedule the next one itself. Code that touches members after a co_await first checks life_ and
 * mostly generation_ too, because the object may be gone or the account changed by then.
 */
#include "app/features/android_auto/load/load_learning.h"

#include "app/core/api/api_client.h"
#include "app/core/api/app_api_client.h"
#include "app/core/api/endpoints.h"
#include "app/core/async/detached.h"
#include "app/core/model/auth_state.h"
#include "app/core/storage/preferences.h"
#include "app/core/time/app_clock.h"
#include "app/features/android_auto/load/load_probe_hints.h"
#include "app/features/android_auto/quality/quality_io.h"
#include "app/features/auth/notifier/auth_notifier.h"

#include <QLoggingCategory>
#include <QRegularExpression>

#include <algorithm>
#include <chrono>
#include <exception>
#include <set>

Q_LOGGING_CATEGORY(lcLoadLearning, "kalo.load.learning")

namespace kalo::app {
namespace {

// 15 minutes, counted from the moment profile() receives the ticket.
constexpr std::int64_t kTicketLifeMs = 900'000;
constexpr std::int64_t kOutcomeAgeMs = 604'800'000;  // 7 days
constexpr std::size_t kMaxOutcomes = 96;
constexpr std::size_t kEventsPerFrame = 24;
constexpr std::size_t kEventsPerUpload = 8;
constexpr std::size_t kMaxHints = 4;
constexpr std::size_t kMaxStoredCharacters = 196'608;
constexpr std::int64_t kDefaultRetrySeconds = 30;
// Caps the wait a service may ask for, which also keeps the later multiplication by 1000 far
// inside 64 bits.
constexpr std::int64_t kMaxRetrySeconds = 2'147'483'647;

// Characters, not bytes, of a UTF-8 text: every byte but continuation bytes.
std::size_t characterCount(const std::string& text) {
  // "é" is the bytes C3 A9; A9 masked with C0 gives 80 and is skipped, so the text counts as one
  // character.
  return static_cast<std::size_t>(
      std::count_if(text.begin(), text.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

// Marks the stored rows with an id made from the account number; restore() compares it to refuse
// rows of another account.
std::string ownerOf(std::int64_t accountId) { return qualityId("load/" + std::to_string(accountId)); }

std::optional<std::int64_t> accountOf(const std::optional<QualitySession>& session) {
  return session ? std::optional(session->accountId) : std::nullopt;
}

}  // namespace

LoadLearning::LoadLearning(ApiClient& client, std::unique_ptr<LoadProbeHints> probeHints, OpenPreferences preferences,
                           AppClock& clock)
    : client_(client), probeHints_(std::move(probeHints)), clock_(clock), openPreferences_(std::move(preferences)) {}

LoadLearning::~LoadLearning() { dispose(); }

bool LoadLearning::isTicket(const std::string& text) {
  return text.size() == 32 && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
         });
}

std::int64_t LoadLearning::now() const { return clock_.nowMs(); }

// Opens the preferences on first use. If opening throws, preferences_ stays empty and the next
// call tries again.
std::shared_ptr<Preferences> LoadLearning::store() {
  if (!preferences_) preferences_ = Preferences::openOrThrow(openPreferences_);
  return preferences_;
}

// Frees the upload slot at once, without waiting for the request to end. The cancelled upload
// later finds that the slot no longer holds its token and leaves the state alone.
void LoadLearning::cancelUpload() {
  if (uploading_) uploading_->cancel();
  uploading_.reset();
}

void LoadLearning::session(std::optional<QualitySession> next) {
  const std::optional<std::int64_t> oldAccount = accountOf(session_);
  const std::optional<std::int64_t> newAccount = accountOf(next);
  session_ = std::move(next);
  // Same account: only the session with its access token was replaced, and outcomes, ticket and
  // running upload go on.
  if (oldAccount == newAccount) return;
  const bool hadSession = oldAccount.has_value();
  if (hadSession) {
    // The running engine's events, seen under the old account or before
    // the switch, are not learned for the new one.
    ignoredEpoch_ = lastEpoch_;
    cutoffMs_ = now();
  }
  lastEpoch_.reset();
  hintsRevision_.reset();
  hints_.clear();
  uploadTimer_.reset();
  if (probeHints_) probeHints_->clear();
  // Raised before the restore is queued, so that the restore carries the new number while waits
  // and saves begun earlier carry a stale one.
  const std::int64_t generation = ++generation_;
  cancelUpload();
  ticket_.reset();
  directory_.reset();
  retryAt_.reset();
  outcomes_.clear();

  const std::weak_ptr<int> life = life_;
  // observe() and profile() wait on this outcome, so they do not work on outcomes_ before the
  // stored rows are in it. The step holds life_ weakly because it may run after this object is
  // destroyed.
  restore_ = std::make_shared<SharedOutcome<void>>();
  fillOutcome(restore_, serialize([this, life, generation, hadSession, newAccount] {
                if (!life.expired()) restore(generation, hadSession, newAccount);
              }));
}

// The removal comes before the generation check, so the old account's rows go even when another
// switch has followed. Signing out and back in therefore queues two steps: the first removes the
// rows, the second finds none.
void LoadLearning::restore(std::int64_t generation, bool hadSession, std::optional<std::int64_t> accountId) {
  std::shared_ptr<Preferences> preferences = store();
  // Sign-out and account switches leave nothing of the old account behind.
  if (!accountId || hadSession) preferences->removeOrThrow(kLoadOutcomesKey);
  if (!accountId || generation != generation_) return;
  const std::optional<Preferences::Value> stored = preferences->get(kLoadOutcomesKey);
  if (!stored) return;
  // Measured before decoding, so an oversized text is never parsed.
  if (stored->is_string() && characterCount(stored->get_ref<const std::string&>()) > kMaxStoredCharacters) {
    qCWarning(lcLoadLearning) << "removed stored load outcomes beyond their size";
    preferences->removeOrThrow(kLoadOutcomesKey);
    return;
  }
  // A stored value that is not a string leaves state empty and is removed by the next check.
  const std::optional<Json> state =
      stored->is_string() ? decodeJson(stored->get_ref<const std::string&>()) : std::optional<Json>();
  const Json* rows = state ? member(*state, "rows") : nullptr;
  if (!state || textMember(*state, "owner") != ownerOf(*accountId) || rows == nullptr || !rows->is_array()) {
    // Another account's, or unreadable: gone, and the running engine's
    // earlier events are not learned either.
    qCWarning(lcLoadLearning) << "removed stored load outcomes that are not this account's";
    cutoffMs_ = now();
    preferences->removeOrThrow(kLoadOutcomesKey);
    return;
  }
  const std::int64_t at = now();
  std::size_t read = 0;
  for (const Json& row : *rows) {
    // Counts rows looked at, not rows accepted: unreadable ones use up the limit of 96 as well.
    if (read++ == kMaxOutcomes) break;
    std::optional<LoadOutcome> outcome = LoadOutcome::fromStorage(row, at);
    if (!outcome) continue;
    auto same = std::find_if(outcomes_.begin(), outcomes_.end(),
                             [&outcome](const LoadOutcome& o) { return o.id() == outcome->id(); });
    // A repeated id replaces the earlier row in its place, which keeps one outcome per id.
    if (same != outcomes_.end()) {
      *same = std::move(*outcome);
    } else {
      outcomes_.push_back(std::move(*outcome));
    }
  }
}

// The restore and the saves reach the store through this chain, so they run in the order they were
// appended.
QCoro::Task<> LoadLearning::serialize(std::function<void()> step) { return chain_.appendSync(std::move(step)); }

QCoro::Task<> LoadLearning::restored() {
  if (!restore_) co_return;
  co_await restore_->completion;
}

// The text is fixed now, not when the step runs; outcomes changed later need a save of their own.
// If the account changes or dispose() runs first, generation_ differs and the text is dropped.
QCoro::Task<> LoadLearning::save() {
  if (!session_) co_return;
  Json state = Json::object();
  state["owner"] = ownerOf(session_->accountId);
  Json rows = Json::array();
  for (const LoadOutcome& outcome : outcomes_) rows.push_back(outcome.stored());
  state["rows"] = std::move(rows);
  const std::string text = encodeJson(state);
  const std::int64_t generation = generation_;
  const std::weak_ptr<int> life = life_;
  QCoro::Task<> saving = serialize([this, life, generation, text] {
    if (life.expired() || generation != generation_) return;
    store()->setOrThrow(kLoadOutcomesKey, text);
  });
  co_await std::move(saving);
}

// Statistics count only for the bound account and for the route revision of the current directory;
// with no session the account comparison fails too.
QCoro::Task<> LoadLearning::observe(std::int64_t accountId, std::optional<Json> stats) {
  if (accountOf(session_) != accountId || !directory_ || !stats) co_return;
  if (textMember(*stats, "routeRevision") != directory_->revision()) co_return;
  const std::int64_t generation = generation_;
  // A copy, because profile() can replace directory_ during the wait; the check after it compares
  // the two.
  const LoadDirectory directory = *directory_;
  const std::weak_ptr<int> life = life_;
  QCoro::Task<> restoring = restored();
  co_await std::move(restoring);
  if (life.expired() || generation != generation_ || directory_ != directory) co_return;

  const std::optional<std::string> epoch = textMember(*stats, "epoch");
  if (!epoch || epoch->empty() || epoch == ignoredEpoch_) co_return;
  // Remembered so that session() can make it the ignored epoch when the account changes.
  lastEpoch_ = epoch;

  bool added = false;
  const Json* events = member(*stats, "loadEvents");
  if (events != nullptr && events->is_array()) {
    const std::int64_t at = now();
    // Keeps the end of a long list: with 30 events, skip is 6 and the entries 6 to 29 are read.
    const std::size_t skip = events->size() > kEventsPerFrame ? events->size() - kEventsPerFrame : 0;
    for (std::size_t i = skip; i < events->size(); ++i) {
      std::optional<LoadOutcome> outcome =
          LoadOutcome::parse((*events)[i], directory.revision(), at, false, &directory);
      if (!outcome || outcome->atMs() < cutoffMs_) continue;
      const bool known = std::any_of(outcomes_.begin(), outcomes_.end(),
                                     [&outcome](const LoadOutcome& o) { return o.id() == outcome->id(); });
      if (known) continue;  // kept as it is, with its acknowledgement
      outcomes_.push_back(std::move(*outcome));
      added = true;
    }
  }
  if (added) {
    // Age goes first, then the count: only if more than 96 recent outcomes remain are the oldest
    // by time dropped, whatever their place in the list.
    const std::int64_t oldest = now() - kOutcomeAgeMs;
    std::erase_if(outcomes_, [oldest](const LoadOutcome& o) { return o.atMs() < oldest; });
    while (outcomes_.size() > kMaxOutcomes) {
      outcomes_.erase(std::min_element(outcomes_.begin(), outcomes_.end(),
                                       [](const LoadOutcome& a, const LoadOutcome& b) { return a.atMs() < b.atMs(); }));
    }
    QCoro::Task<> saving = save();
    co_await std::move(saving);
    if (life.expired()) co_return;
  }
  // Reached even when nothing was added, so each accepted frame also gives outcomes still pending
  // another chance to go out.
  if (generation != generation_) co_return;
  QCoro::Task<> flushing = flush();
  co_await std::move(flushing);
}

// A call for another account changes nothing. Otherwise the directory and ticket are taken over
// before the wait, and an empty directory stops learning and uploads until a later call brings
// one.
QCoro::Task<std::vector<Json>> LoadLearning::profile(std::int64_t accountId, std::optional<LoadDirectory> directory,
                                                     std::optional<std::string> ticket) {
  if (accountOf(session_) != accountId) co_return std::vector<Json>{};
  const std::int64_t generation = generation_;
  directory_ = directory;
  // A malformed ticket counts as none: uploads stop, but hints are still computed.
  ticket_ = ticket && isTicket(*ticket) ? ticket : std::nullopt;
  ticketUntil_ = now() + kTicketLifeMs;
  if (!directory) co_return std::vector<Json>{};
  const std::weak_ptr<int> life = life_;
  QCoro::Task<> restoring = restored();
  co_await std::move(restoring);
  if (life.expired() || generation != generation_ || directory_ != directory) co_return std::vector<Json>{};

  // Detached so that the caller gets its hints without waiting for the network.
  runDetached("the load upload", [this] { return flush(); });
  // The cached list, even an empty one, serves this revision until newConnection() or a change of
  // account, whatever has been learned since.
  if (hintsRevision_ == directory->revision()) {
    std::vector<Json> cached = hints_;
    co_return cached;
  }
  // These point into outcomes_, so no co_await may stand between here and the end of the loop:
  // observe() could add or erase meanwhile and leave them dangling.
  std::vector<const LoadOutcome*> newest;
  for (const LoadOutcome& outcome : outcomes_) newest.push_back(&outcome);
  // Newest first; outcomes of the same time keep their insertion order.
  std::stable_sort(newest.begin(), newest.end(),
                   [](const LoadOutcome* a, const LoadOutcome* b) { return a->atMs() > b->atMs(); });
  std::vector<Json> hints;
  std::set<std::pair<std::string, std::string>> taken;  // network context, direction
  const std::int64_t at = now();
  for (const LoadOutcome* outcome : newest) {
    if (hints.size() == kMaxHints) break;
    std::optional<Json> hint = outcome->hint(*directory, at);
    if (!hint) continue;
    const std::pair<std::string, std::string> pair{textMember(*hint, "networkContext").value_or(""),
                                                   textMember(*hint, "direction").value_or("")};
    // The newest hint of each pair wins. With outcomes at 300, 200 and 100 where the first two
    // share a pair, the hints come from 300 and 100.
    if (!taken.insert(pair).second) continue;
    hints.push_back(std::move(*hint));
  }
  hintsRevision_ = directory->revision();
  hints_ = hints;
  co_return hints;
}

// Asks the probe reader only when account, directory, ticket and reader are all there. It touches
// no member after the wait, so it needs no check of life_.
QCoro::Task<std::vector<Json>> LoadLearning::globalHints(std::int64_t accountId, std::optional<LoadDirectory> directory,
                                                         std::optional<std::string> ticket) {
  if (accountOf(session_) != accountId || !directory || !ticket || !isTicket(*ticket) || !probeHints_) {
    co_return std::vector<Json>{};
  }
  QCoro::Task<std::vector<Json>> reading = probeHints_->read(*session_, *directory, *ticket);
  std::vector<Json> hints = co_await std::move(reading);
  co_return hints;
}

void LoadLearning::newConnection() {
  hintsRevision_.reset();
  hints_.clear();
}

QCoro::Task<> LoadLearning::flush() {
  const std::int64_t start = now();
  // One upload at a time, only under a ticket still in its lifetime, and not before the retry
  // time.
  if (uploading_ || !session_ || !directory_ || !ticket_ || ticketUntil_ <= start || (retryAt_ && *retryAt_ > start)) {
    co_return;
  }
  std::vector<std::string> pending;
  Json events = Json::array();
  for (const LoadOutcome& outcome : outcomes_) {
    // Takes the first 8 in insertion order. If 20 wait and each batch is fully acknowledged, they
    // go out as 8, 8 and 4. Outcomes of another revision stay stored but are passed over.
    if (pending.size() == kEventsPerUpload) break;
    if (outcome.acknowledged() || outcome.revision() != directory_->revision() ||
        outcome.atMs() < start - kOutcomeAgeMs) {
      continue;
    }
    pending.push_back(outcome.id());
    events.push_back(outcome.body());
  }
  if (pending.empty()) co_return;

  const CancelToken token;
  // Set before the request starts, so a flush() called during it returns at once. upload() clears
  // it on a normal end, the handler below on an exception.
  uploading_ = token;
  const std::weak_ptr<int> life = life_;
  try {
    QCoro::Task<> uploading = upload(std::move(pending), std::move(events), token);
    co_await std::move(uploading);
  } catch (...) {
    // Whatever ended the upload, it is no longer in flight.
    if (!life.expired() && uploading_ && uploading_->source() == token.source()) uploading_.reset();
    throw;
  }
}

// flush() has checked that session_, ticket_ and directory_ are set. Ticket and directory are
// copied because profile() may replace them while the request runs.
QCoro::Task<> LoadLearning::upload(std::vector<std::string> pending, Json events, CancelToken token) {
  const std::int64_t generation = generation_;
  const std::string ticket = *ticket_;
  const LoadDirectory directory = *directory_;
  const std::weak_ptr<int> life = life_;
  auto unchanged = [this, generation, &ticket, &directory] {
    return generation == generation_ && ticket_ == ticket && directory_ == directory;
  };

  Json body = Json::object();
  body["ticket"] = ticket;
  body["events"] = std::move(events);
  ApiRequest request;
  request.setHeader("Authorization", "Bearer " + session_->accessToken.toStdString());
  request.extras.accountId = session_->accountId;
  request.cancelToken = token;
  std::optional<ApiResponse> answer;
  try {
    QCoro::Task<ApiResponse> posting =
        client_.post(QLatin1String(endpoints::kQualityLoad), QByteArray::fromStdString(encodeJson(body)), request);
    answer = co_await std::move(posting);
  } catch (const std::exception& error) {
    if (life.expired()) co_return;
    qCInfo(lcLoadLearning) << "the load upload failed:" << error.what();
    // A change of account has raised generation_, so a request that failed because of it sets no
    // retry time for the new account.
    if (generation == generation_) retryAt_ = now() + kDefaultRetrySeconds * 1000;
  }
  if (life.expired()) co_return;

  // An answer that arrives after the ticket or directory changed is ignored; its outcomes stay
  // unacknowledged and can be sent again.
  if (answer && unchanged()) {
    const std::optional<Json> decoded =
        answer->status == 200 ? decodeJson(std::string_view(answer->body.constData(), answer->body.size()))
                              : std::nullopt;
    const Json* acknowledged = decoded ? member(*decoded, "acknowledged") : nullptr;
    if (acknowledged != nullptr && acknowledged->is_array()) {
      std::set<std::string> ids;
      for (const Json& id : *acknowledged) {
        if (id.is_string()) ids.insert(id.get<std::string>());
      }
      for (LoadOutcome& outcome : outcomes_) {
        const bool wasPending = std::find(pending.begin(), pending.end(), outcome.id()) != pending.end();
        // Needs both: the id was in this batch and the service named it. Ids it names beyond the
        // batch change nothing.
        if (wasPending && ids.contains(outcome.id())) outcome.acknowledge();
      }
      // With at least one id acknowledged the next batch may follow after 1 s; with none the wait
      // is 30 s.
      retryAt_ = now() + (ids.empty() ? kDefaultRetrySeconds * 1000 : 1000);
      QCoro::Task<> saving = save();
      co_await std::move(saving);
      if (life.expired()) co_return;
    } else if (answer->status == 403 || answer->status == 404 || answer->status == 409) {
      // These answers end the use of this ticket: nothing more is sent until profile() brings
      // another. The outcomes are kept.
      ticket_.reset();
    } else {
      // Also covers a 200 whose body has no "acknowledged" array. A retry-after of 120 gives 120
      // s; zero, a negative number or a repeated header leaves 30 s.
      std::int64_t seconds = kDefaultRetrySeconds;
      try {
        const std::optional<std::int64_t> asked = headerIntegerSaturating(answer->singleHeader("retry-after"));
        if (asked && *asked > 0) seconds = std::min(*asked, kMaxRetrySeconds);
      } catch (const RepeatedHeaderError&) {
      }
      retryAt_ = now() + seconds * 1000;
    }
  }

  // Only the upload that still owns the slot may free it and plan the next attempt; after
  // cancelUpload() it does not.
  if (!uploading_ || uploading_->source() != token.source()) co_return;
  uploading_.reset();
  uploadTimer_.reset();
  scheduleRetry();
}

void LoadLearning::scheduleRetry() {
  // A retry at or after the ticket's end could send nothing, so none is planned.
  if (!ticket_ || !retryAt_ || !directory_ || ticketUntil_ <= *retryAt_) return;
  const std::string revision = directory_->revision();
  const bool waiting = std::any_of(outcomes_.begin(), outcomes_.end(), [&revision](const LoadOutcome& o) {
    return !o.acknowledged() && o.revision() == revision;
  });
  if (!waiting) return;
  // Replacing the context also drops a timer set earlier, so at most one retry is waiting.
  uploadTimer_ = std::make_unique<QObject>();
  // The retry time may have passed during the save, hence the floor of 0.
  clock_.singleShot(std::chrono::milliseconds(std::max<std::int64_t>(*retryAt_ - now(), 0)), uploadTimer_.get(),
                    [this] {
                      // The context object is released first and deleted later because its own
                      // callback is still running; uploadTimer_ is then free for the retry this
                      // flush may plan.
                      uploadTimer_.release()->deleteLater();
                      runDetached("the load upload", [this] { return flush(); });
                    });
}

// Also run by the destructor, and may be repeated. With no session left, later calls to observe(),
// profile() and globalHints() end at once; the stored rows are not removed.
void LoadLearning::dispose() {
  uploadTimer_.reset();
  if (probeHints_) probeHints_->clear();
  ++generation_;
  cancelUpload();
  outcomes_.clear();
  session_.reset();
}

const Provider<LoadLearning> loadLearningProvider{
    [](ProviderContainer& container) {
      ApiClient& client = container.read(appApiClientProvider);
      // Shared with the link callback below, which keeps it alive as long as the probe hints hold
      // that callback.
      auto io = std::make_shared<QualityIo>(client, [] { return Preferences::openDefault(); });
      auto probeHints = std::make_unique<LoadProbeHints>(
          client, [io]() -> QCoro::Task<QualityLink> { return io->link(); }, AppClock::instance());
      auto learning = std::make_unique<LoadLearning>(
          client, std::move(probeHints), [] { return Preferences::openDefault(); }, AppClock::instance());
      LoadLearning* bound = learning.get();
      AuthNotifier& auth = container.listen(
          authNotifierProvider, bound,
          [bound](const AuthState&, const AuthState& next) { bound->session(QualitySession::of(next)); });
      // Binds the state as it is now, so an account already signed in is restored without waiting
      // for a change.
      bound->session(QualitySession::of(auth.state()));
      return learning;
    },
    "loadLearningProvider"};

}  // namespace kalo::app
