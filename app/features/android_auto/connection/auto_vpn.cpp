/*
 * Sends each connection request as a named call over one method channel and turns the loosely
 * typed answer into an enum, JSON or text. Statistics and route answers of an unexpected shape
 * become an empty result, while an unusable status throws. These base methods keep no connection
 * state of their own, so they need no order among themselves. The provider at the end builds the
 * desktop subclass, so the methods here take effect there only where that class does not override
 * them.
 */
#include "app/features/android_auto/connection/auto_vpn.h"

#include "app/core/time/app_clock.h"
#include "app/features/android_auto/connection/desktop_auto_vpn.h"
#include "app/features/auth/notifier/auth_notifier.h"

#include <QJsonDocument>
#include <QRegularExpression>
#include <QVariantList>
#include <QVariantMap>

#include <array>

namespace kalo::app {

namespace {

// Indexed by the enum's value, so the order must match AutoStatus: disconnecting is 3 and gives
// the last name.
constexpr std::array<const char*, 4> kStatusNames{"connected", "connecting", "disconnected", "disconnecting"};
// Same rule for ConnectionHaptic: shortTap is 2 and gives the third name.
constexpr std::array<const char*, 4> kHapticNames{"connect", "hold", "shortTap", "stop"};

}  // namespace

QString autoStatusName(AutoStatus status) {
  return QString::fromLatin1(kStatusNames[static_cast<std::size_t>(status)]);
}

// The match is exact and case-sensitive: "connecting" gives index 1, "Connecting" gives nothing.
std::optional<AutoStatus> autoStatusByName(const QString& name) {
  for (std::size_t i = 0; i < kStatusNames.size(); ++i) {
    if (name == QLatin1String(kStatusNames[i])) return static_cast<AutoStatus>(i);
  }
  return std::nullopt;
}

QString connectionHapticName(ConnectionHaptic kind) {
  return QString::fromLatin1(kHapticNames[static_cast<std::size_t>(kind)]);
}

QCoro::Task<bool> AutoVpn::start(AutoProfile profile, bool onlyIfConnected) {
  QVariantMap arguments{{QStringLiteral("profile"), QString::fromStdString(profile.profile())}};
  // Optional arguments are left out altogether rather than sent as false or null.
  if (onlyIfConnected) arguments.insert(QStringLiteral("onlyIfConnected"), true);
  if (profile.expiresAt()) arguments.insert(QStringLiteral("expiresAt"), QVariant::fromValue(*profile.expiresAt()));
  // The answer's content is not read: a failure can leave here only as an exception, so coming
  // back counts as success.
  co_await channel_.invokeMethod(QStringLiteral("start"), arguments);
  co_return true;
}

QCoro::Task<> AutoVpn::stop() { co_await channel_.invokeMethod(QStringLiteral("stop")); }

QCoro::Task<AutoStatus> AutoVpn::status() {
  const QVariant answer = co_await channel_.invokeMethod(QStringLiteral("status"));
  // Must come before the type check below, which would throw on a null answer.
  if (answer.isNull()) co_return AutoStatus::disconnected;
  std::optional<AutoStatus> status = autoStatusByName(answer.toString());
  // toString() also converts other types, so a byte array holding "connected" would yield a known
  // name; the type check refuses it.
  if (answer.typeId() != QMetaType::QString || !status) {
    throw AutoVpnStateError("The native side names no connection status");
  }
  co_return *status;
}

QCoro::Task<std::optional<Json>> AutoVpn::connectionStats() {
  const QVariant answer = co_await channel_.invokeMethod(QStringLiteral("connectionStats"));
  if (answer.typeId() != QMetaType::QVariantMap) co_return std::nullopt;
  // Compact JSON text is the bridge from Qt's variant tree to Json.
  co_return decodeJson(QJsonDocument::fromVariant(answer).toJson(QJsonDocument::Compact).toStdString());
}

QCoro::Task<std::optional<QString>> AutoVpn::activeRouteCountry(QString profile, QString tag) {
  const QVariantMap arguments{{QStringLiteral("profile"), profile}, {QStringLiteral("tags"), QStringList{tag}}};
  const QVariant answer = co_await channel_.invokeMethod(QStringLiteral("probeRoutes"), arguments);
  if (answer.typeId() != QMetaType::QVariantList) co_return std::nullopt;
  // Compiled once. \z refuses a trailing line feed, which $ would let through: "DE" passes,
  // "DE\n", "de" and "DEU" do not.
  static const QRegularExpression code(QStringLiteral("^[A-Z]{2}\\z"));
  for (const QVariant& element : answer.toList()) {
    if (element.typeId() != QMetaType::QVariantMap) continue;
    const QVariantMap row = element.toMap();
    const QVariant ok = row.value(QStringLiteral("ok"));
    // The type is tested first because toBool() would also take a number such as 1 for true.
    if (ok.typeId() != QMetaType::Bool || !ok.toBool() || row.value(QStringLiteral("tag")) != QVariant(tag)) continue;
    const QVariant country = row.value(QStringLiteral("country"));
    // A matching row without a usable code does not end the search; a later row for the same tag
    // may still supply one.
    if (country.typeId() == QMetaType::QString && code.match(country.toString()).hasMatch()) {
      co_return country.toString();
    }
  }
  co_return std::nullopt;
}

QCoro::Task<> AutoVpn::connectionHaptic(ConnectionHaptic kind) {
  try {
    co_await channel_.invokeMethod(QStringLiteral("connectionHaptic"), connectionHapticName(kind));
  } catch (const MissingPluginException&) {
  } catch (const PlatformException&) {
  }
}

QCoro::Task<> AutoVpn::revealApp() { co_await channel_.invokeMethod(QStringLiteral("revealApp")); }

QCoro::Task<> AutoVpn::openExtensionSettings() {
  co_await channel_.invokeMethod(QStringLiteral("openExtensionSettings"));
}

const Provider<AutoVpn> autoVpnProvider{[](ProviderContainer& container) -> std::unique_ptr<AutoVpn> {
                                          ProviderContainer* providers = &container;
                                          // Reads the session at each call, not when the
                                          // controller is built, so a later sign-in or a new token
                                          // is picked up. The container is held by plain pointer
                                          // and must outlive this reader.
                                          auto token = [providers] {
                                            const AuthState& state = providers->read(authNotifierProvider).state();
                                            if (const auto* signedIn = std::get_if<AuthAuthenticated>(&state))
                                              return signedIn->accessToken();
                                            throw AutoVpnStateError("No active session");
                                          };
                                          return std::make_unique<DesktopAutoVpn>(std::move(token),
                                                                                  AppClock::instance());
                                        },
                                        "autoVpnProvider"};

}  // namespace kalo::app
