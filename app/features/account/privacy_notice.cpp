/*
 * Keeps the acceptance of the privacy notice as watched state, backed by the preferences store.
 * Loading reads the store through build and publishes the answer only while the state is still
 * empty, whereas accept publishes first and writes afterwards. Both open the store through
 * openQuietly, which turns a failure to open into a null store and a reason for the log.
 */
#include "app/features/account/privacy_notice.h"

#include "app/core/async/detached.h"
#include "app/core/storage/preferences.h"

#include <QPointer>
#include <QTimer>

#include <exception>
#include <utility>

namespace kalo::app {
namespace {

// The store `open` gives, or nothing and why.
std::shared_ptr<Preferences> openQuietly(const PrivacyNoticeSeen::OpenStore& open, QString& why) {
  try {
    // An empty function is treated as no store, since calling it would throw.
    std::shared_ptr<Preferences> store = open ? open() : nullptr;
    if (!store) why = QStringLiteral("the preferences cannot be opened");
    return store;
  } catch (const std::exception& e) {
    why = QString::fromUtf8(e.what());
  } catch (...) {
    why = QStringLiteral("the preferences failed to open");
  }
  return nullptr;
}

}  // namespace

PrivacyNoticeSeen::PrivacyNoticeSeen(OpenStore openStore)
    : StateNotifier<std::optional<bool>>(std::nullopt), openStore_(std::move(openStore)) {
  // Whoever reads the provider sees it loading first, as with a store that
  // answers later.
  QTimer::singleShot(0, this, [this] { runDetached("Loading the privacy choice", [this] { return load(); }); });
}

QCoro::Task<bool> PrivacyNoticeSeen::build() {
  QString why;
  std::shared_ptr<Preferences> store = openQuietly(openStore_, why);
  if (!store) {
    qWarning("The privacy choice could not be read, so the notice shows: %s", qUtf8Printable(why));
    co_return false;
  }
  const std::optional<Preferences::Value> value = store->get(kPrivacyNoticeKey);
  // The type is tested before the conversion, so a stored text or number counts as not accepted.
  co_return value && value->is_boolean() && value->get<bool>();
}

QCoro::Task<> PrivacyNoticeSeen::load() {
  QPointer<PrivacyNoticeSeen> self(this);
  const bool stored = co_await build();
  // An acceptance made meanwhile stands.
  if (self && loading()) setState(stored);
}

QCoro::Task<> PrivacyNoticeSeen::accept() {
  // This also ends loading(), so a load still under way cannot put an older false over the
  // acceptance.
  setState(true);
  QString why;
  std::shared_ptr<Preferences> store = openQuietly(openStore_, why);
  // On either failure, opening or writing, the warning below takes its reason from why.
  if (store && store->set(kPrivacyNoticeKey, true, &why)) co_return;
  qWarning("The acceptance of the privacy notice lasts for this run only: %s", qUtf8Printable(why));
}

const Provider<PrivacyNoticeSeen> privacyNoticeProvider{
    [](ProviderContainer&) { return std::make_unique<PrivacyNoticeSeen>([] { return Preferences::openDefault(); }); },
    "privacyNotice"};

}  // namespace kalo::app
