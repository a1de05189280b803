/*
 * Copies the home's live state into a plain set of facts and derives from that copy what the
 * screen draws. Nothing is carried over between two looks: a new one starts from its defaults, and
 * a field that a branch skips keeps its default. The status may be absent, which counts as
 * unsettled and equals no status. A failure works alongside the status: it can replace the line's
 * text and decides which actions are offered.
 */
#include "app/features/android_auto/home/home_look.h"

#include "app/core/i18n/app_lang.h"

namespace kalo::app {

namespace {

QString statusTextOf(const HomeFacts& facts) {
  if (!facts.status) {
    return tr(QStringLiteral("Проверяем состояние VPN…"), QStringLiteral("Checking the VPN status…"),
              QStringLiteral("正在检查 VPN 状态…"));
  }
  switch (*facts.status) {
    case AutoStatus::connected:
      return tr(QStringLiteral("VPN включён"), QStringLiteral("VPN is on"), QStringLiteral("VPN 已开启"));
    case AutoStatus::connecting:
      if (facts.fetchingProfile) {
        return tr(QStringLiteral("Получаем настройки…"), QStringLiteral("Getting settings…"),
                  QStringLiteral("正在获取设置…"));
      }
      return tr(QStringLiteral("Запускаем соединение…"), QStringLiteral("Starting the connection…"),
                QStringLiteral("正在启动连接…"));
    case AutoStatus::disconnecting:
      return tr(QStringLiteral("Отключение…"), QStringLiteral("Disconnecting…"), QStringLiteral("正在断开…"));
    case AutoStatus::disconnected:
      return tr(QStringLiteral("VPN выключен"), QStringLiteral("VPN is off"), QStringLiteral("VPN 已关闭"));
  }
  return QString();
}

QString orEmpty(const std::optional<QString>& text) { return text.value_or(QString()); }

}  // namespace

HomeFacts HomeFacts::of(const AutoHomeState& home) {
  HomeFacts facts;
  facts.status = home.status();
  facts.fetchingProfile = home.fetchingProfile();
  facts.busy = home.busy();
  facts.closing = home.closing();
  facts.grannyMode = home.grannyMode();
  facts.advanced = home.advanced();
  facts.failure = home.failure();
  // Empty both without a connection and for a connection without a manual route.
  if (home.connection()) facts.selected = home.connection()->selected;
  facts.traffic = home.traffic();
  return facts;
}

HomeLook homeLook(const HomeFacts& facts) {
  HomeLook look;
  // An empty optional compares unequal to a value, so an absent status needs no check of its own.
  const auto is = [&](AutoStatus status) { return facts.status == status; };
  const HomeFailure* failure = facts.failure ? &*facts.failure : nullptr;
  const bool connected = is(AutoStatus::connected);
  look.connecting = is(AutoStatus::connecting);
  look.unsettled = !facts.status || look.connecting || is(AutoStatus::disconnecting);

  look.statusText = statusTextOf(facts);
  look.failureMessage = failure ? failure->message() : QString();
  // In granny mode the line keeps the status text; failureMessage is filled all the same.
  look.lineFailure = failure != nullptr && !facts.grannyMode;
  look.lineText = look.lineFailure ? look.failureMessage : look.statusText;
  look.statusKey = look.statusText + QLatin1Char('\n') + look.failureMessage;
  look.dotGreen = connected;

  // Busy blocks the button except while connected, so a running connection can still be acted on
  // during a move, which sets busy.
  look.buttonEnabled = !look.unsettled && !facts.closing && !(facts.busy && !connected);
  // Stays enabled while connecting, unlike the normal button, because the press then cancels. Busy
  // plays no part here.
  look.simpleButtonEnabled = !facts.closing && facts.status && !is(AutoStatus::disconnecting);
  look.simplePressCancels = look.connecting;

  look.controlsEnabled = !facts.closing;
  look.showCancel = look.connecting;
  look.showHelp = !look.connecting && failure && failure->help;
  // Help wins over retry: a failure that has both shows only help.
  look.showRetry =
      !look.connecting && !look.showHelp && failure && failure->retry && is(AutoStatus::disconnected) && !facts.busy;
  look.showSupport = !look.connecting && failure;
  look.showCopy = !look.connecting && failure && failure->code;
  // A failure with help, no retry and code X, while not connecting, gives 0|1|0|X. The code goes
  // in last, so a percent sign inside it cannot be taken for a later marker.
  look.actionKey = QStringLiteral("%1|%2|%3|%4")
                       .arg(look.connecting)
                       .arg(failure && failure->help)
                       .arg(failure && failure->retry)
                       .arg(failure && failure->code ? *failure->code : QString());
  // Looks at what the failure carries, not at which buttons show, so a retry hidden by busy still
  // counts.
  look.compactShowsActions = look.connecting || (failure && (failure->help || failure->retry || failure->code));
  look.actionRowOptional = !facts.advanced && !look.compactShowsActions;

  look.routeShown = connected;
  if (connected) {
    const ContainerRoute* selected = facts.selected ? &*facts.selected : nullptr;
    const RouteDisplay* viewed = facts.traffic && facts.traffic->route ? &*facts.traffic->route : nullptr;
    // A manual route without a country falls back to the one seen in the traffic. The name below
    // does not: it comes from the manual route whenever there is one.
    look.routeCountry = selected && selected->country ? *selected->country
                        : viewed                      ? orEmpty(viewed->country)
                                                      : QString();
    look.routeCountryName = selected ? orEmpty(selected->advancedCountry())
                            : viewed ? orEmpty(viewed->countryName)
                                     : QString();
    look.routeTechnology = selected && !selected->technology.isEmpty() ? selected->technology
                           : viewed                                    ? orEmpty(viewed->technology)
                                                                       : QString();
    look.routeSeveral = !selected && facts.traffic && facts.traffic->severalRoutes;
  }
  return look;
}

}  // namespace kalo::app
