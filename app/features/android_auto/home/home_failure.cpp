// Failure presentation: what the user sees of a failed operation, and what
// follows from it (the term, a stop, a sign-out, a report, the next
// re-check).
#include "app/features/android_auto/home/home_failure.h"

#include "app/core/api/app_api_client.h"
#include "app/core/api/http_client_error.h"
#include "app/core/channel/method_channel.h"
#include "app/features/android_auto/connection/vpn_failure_report.h"
#include "app/features/android_auto/home/auto_home_state.h"
#include "app/features/auth/notifier/auth_notifier.h"

namespace kalo::app {

namespace {

// What the presentation distinguishes of an error.
struct Reading {
  // The kind decides which other fields mean something: access is filled for access alone, and
  // platformCode for platform alone. Code that dereferences access must check the kind first.
  enum class Kind { telegram, access, transport, platform, other } kind = Kind::other;
  std::optional<AutoAccessError> access;  // for access (also ContainerRoutesUnavailable)
  bool routesUnavailable = false;
  QString platformCode;  // as the controller gave it
};

// Handlers are tried in order, so ContainerRoutesUnavailable stands before AutoAccessError; the
// broader handler first would lose routesUnavailable. The details are copied out, so the result
// outlives the exception. An unknown type keeps the default kind, other.
Reading read(const std::exception_ptr& error) {
  Reading reading;
  try {
    std::rethrow_exception(error);
  } catch (const TelegramLoginRequired&) {
    reading.kind = Reading::Kind::telegram;
  } catch (const ContainerRoutesUnavailable& e) {
    reading.kind = Reading::Kind::access;
    reading.access = e;
    reading.routesUnavailable = true;
  } catch (const AutoAccessError& e) {
    reading.kind = Reading::Kind::access;
    reading.access = e;
  } catch (const HttpClientError&) {
    reading.kind = Reading::Kind::transport;
  } catch (const PlatformException& e) {
    reading.kind = Reading::Kind::platform;
    reading.platformCode = e.code();
  } catch (...) {
  }
  return reading;
}

// Matches three exact, case-sensitive codes. Another code gives no help, and showFailure then
// falls back to a text message.
std::optional<MacTunnelHelp> macHelpFor(const QString& code) {
  if (code == QLatin1String("sysext_location")) return MacTunnelHelp::location;
  if (code == QLatin1String("sysext_approval")) return MacTunnelHelp::approval;
  if (code == QLatin1String("sysext_reboot")) return MacTunnelHelp::reboot;
  return std::nullopt;
}

QString inactiveStopFailedMessage() {
  return tr(QStringLiteral("Подписка неактивна. Проверьте состояние VPN в системе."),
            QStringLiteral("Your subscription is inactive. Check the VPN status in the system settings."),
            QStringLiteral("订阅未激活。请在系统设置中检查 VPN 状态。"));
}
QString noContainersStopFailedMessage() {
  return tr(QStringLiteral("Проверьте подключение в настройках системы."),
            QStringLiteral("Check the connection in the system settings."), QStringLiteral("请在系统设置中检查连接。"));
}
QString noConnectionMessage() {
  return tr(QStringLiteral("Нет связи с сервером. Проверьте интернет."),
            QStringLiteral("No connection to the server. Check your internet."),
            QStringLiteral("无法连接服务器，请检查网络。"));
}
QString allowPermissionMessage() {
  return tr(QStringLiteral("Разрешите подключение VPN в системном окне."),
            QStringLiteral("Allow the VPN connection in the system dialog."),
            QStringLiteral("请在系统弹窗中允许 VPN 连接。"));
}
QString somethingWrongMessage() {
  return tr(QStringLiteral("Не удалось выполнить действие. Попробуйте ещё раз."),
            QStringLiteral("Something went wrong. Please try again."), QStringLiteral("操作未完成，请重试。"));
}
QString codeWord() { return tr(QStringLiteral("код"), QStringLiteral("code"), QStringLiteral("代码")); }

// An inactive subscription has no code, and neither have the Telegram and unknown kinds, which end
// in the default.
std::optional<QString> codeOf(const Reading& reading) {
  switch (reading.kind) {
    case Reading::Kind::platform: return vpnFailureCode(reading.platformCode);
    case Reading::Kind::transport: return QStringLiteral("profile_network");
    case Reading::Kind::access:
      if (!reading.access->inactive()) return QStringLiteral("profile_unavailable");
      return std::nullopt;
    default: return std::nullopt;
  }
}

}  // namespace

// Used for the attempt history, not for the screen. Missing routes count as "unavailable" unless
// the error is also inactive, and a required Telegram login ends up as "unknown".
std::string failureReason(const std::exception_ptr& error) {
  const Reading reading = read(error);
  switch (reading.kind) {
    case Reading::Kind::transport: return "transport";
    case Reading::Kind::access: return reading.access->inactive() ? "inactive" : "unavailable";
    case Reading::Kind::platform:
      // The test ignores case and accepts the word anywhere, so "VPN_Permission_Denied" gives
      // "permission" and "tun_failed" gives "engine".
      return reading.platformCode.toLower().contains(QLatin1String("permission")) ? "permission" : "engine";
    default: return "unknown";
  }
}

std::optional<QString> failureCode(const std::exception_ptr& error) { return codeOf(read(error)); }

// Help takes precedence over text, and a missing text gives an empty string. The text is a
// function called here, so the wording is chosen when the message is asked for. With withCode set
// and a code of "abc", the English line ends in " (code: abc)".
QString HomeFailure::message() const {
  if (help) return macTunnelNotice(*help);
  if (text == nullptr) return {};
  QString message = text();
  if (withCode && code) message += QStringLiteral(" (") + codeWord() + QStringLiteral(": ") + *code + QLatin1Char(')');
  return message;
}

// Classifies the error, stops the connection if access is gone, then publishes the failure line
// and plans the next check. generation is the number of the failed operation; connecting tells a
// connect from a stop.
QCoro::Task<> AutoHomeState::showFailure(std::exception_ptr error, int generation, bool connecting) {
  if (!mounted()) co_return;
  QPointer<AutoHomeState> self(this);
  ProviderContainer& providers = providers_;
  // Holds its own copies of the error's details, which stay usable across the waits below.
  const Reading reading = read(error);
  if (reading.kind == Reading::Kind::telegram) {
    // Returns without a failure line or a re-check, since the sign-in takes over.
    co_await providers.read(authNotifierProvider).logout();  // the session gate takes the user to the sign-in
    co_return;
  }

  HomeFailure shown;
  shown.code = codeOf(reading);
  AutoVpn& vpn = providers.read(autoVpnProvider);
  switch (reading.kind) {
    case Reading::Kind::access: {
      const AutoAccessError& access = *reading.access;
      shown.text = access.wording();
      if (access.inactive()) {
        // Done before waiting for the stop, so the term already reads inactive while the engine
        // shuts down.
        expiryCheck_.reset();
        setTerm(std::nullopt, inactiveTerm);
      }
      if (access.inactive() || reading.routesUnavailable) {
        // Access is gone: the connection goes too.
        bool stopped = true;
        try {
          co_await vpn.stop();
        } catch (...) {
          // Only noted here, because the choice of message below depends on it and the failure
          // must still be shown.
          stopped = false;
        }
        if (!self) co_return;
        // The status is read again only after a successful stop that still belongs to the current
        // operation; otherwise a newer one would have its status disturbed.
        if (stopped && mounted() && generation_ == generation) {
          co_await readStatus();
          if (!self) co_return;
        }
        if (!stopped) {
          // The tunnel may still be up, so the message sends the user to the system settings
          // instead of giving the refusal's own wording.
          shown.text = access.inactive() ? inactiveStopFailedMessage : noContainersStopFailedMessage;
        } else if (access.inactive()) {
          shown.text = nullptr;  // the term line says it
        }
      }
      break;
    }
    case Reading::Kind::transport: shown.text = noConnectionMessage; break;
    case Reading::Kind::platform:
      shown.help = macHelpFor(reading.platformCode);
      // With help set, message() uses the notice and text can stay empty.
      if (shown.help) break;
      [[fallthrough]];
    default:
      if (reading.kind == Reading::Kind::platform &&
          reading.platformCode.toLower().contains(QLatin1String("permission"))) {
        shown.text = allowPermissionMessage;
      } else {
        shown.text = somethingWrongMessage;
        // The code is added for platform errors alone, and left out when it is just "vpn", which
        // would tell the user nothing more.
        shown.withCode = reading.kind == Reading::Kind::platform && shown.code && *shown.code != QLatin1String("vpn");
      }
  }
  // Stands before the generation check, so a platform failure is reported even when a newer
  // operation has taken over the screen. Permission and help cases are included.
  if (reading.kind == Reading::Kind::platform) {
    ApiClient* client = &providers.read(appApiClientProvider);
    const QString code = reading.platformCode;
    run("The failure report", [client, code] { return reportVpnFailure(*client, code); });
  }

  // The stop above may have taken a while; from here on shared state is written, which belongs to
  // the newest operation.
  if (!mounted() || generation_ != generation) co_return;
  // A failure before the first term answer: the term is not known yet.
  if (!term_.expiresAtMs() && term_.fallback() == checkingTerm && !expiryCheck_) setTerm(std::nullopt, unknownTerm);
  // Happens when an inactive subscription was stopped successfully: an older failure line is
  // cleared and no new one appears.
  if (shown.text == nullptr && !shown.help) {
    failure_.reset();
  } else {
    // Retry is offered for a failed connect only, and not for an inactive subscription, where
    // another try would meet the same refusal.
    shown.retry = connecting && !(reading.access && reading.access->inactive());
    failure_ = shown;
  }
  emit changed();
  const std::optional<std::chrono::seconds> retryAfter = reading.access ? reading.access->retryAfter() : std::nullopt;
  // A delay given by the access error wins over the default: 120 seconds becomes 120000
  // milliseconds.
  after(retryAfter ? std::chrono::milliseconds(*retryAfter) : kRecheckAfterFailure);
  // Comes last because it waits; by now the failure line is published and the re-check is planned.
  if (shown.help) co_await showMacTunnelHelp(screen(), vpn, *shown.help);
}

}  // namespace kalo::app
