/*
 * Checks how homeLook turns a set of facts about the home into what the screen shows: texts,
 * enabled buttons, offered actions and the route label. Each test fills a HomeFacts with only the
 * fields it needs, leaves the others at their defaults and compares the fields of the returned
 * HomeLook. Nothing is drawn and no VPN runs. The table tests name the row in every message, since
 * one loop body serves all the rows.
 */
#include "app/features/android_auto/home/home_look.h"

#include "app/core/i18n/app_lang.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace kalo::app {
namespace {

QString plainFailure() { return QStringLiteral("It failed"); }

// Without the optional arguments the failure has neither a code nor a help topic. The text is
// given as a function, so what the screen shows is read through message().
HomeFailure failureWith(bool retry, std::optional<QString> code = std::nullopt,
                        std::optional<MacTunnelHelp> help = std::nullopt) {
  return HomeFailure{.code = std::move(code), .help = help, .retry = retry, .text = plainFailure};
}

// The expected texts are English, so the language is set before each test. The destructor puts
// Russian back even when a check fails, because the setting would otherwise outlive the test.
class HomeLookTest : public ::testing::Test {
 protected:
  HomeLookTest() { setCurrentLang(AppLang::en); }
  ~HomeLookTest() override { setCurrentLang(AppLang::ru); }
};

// What each status shows without a failure, in both layouts.
TEST_F(HomeLookTest, EachStatusShowsItsTextDotButtonAndRow) {
  struct Case {
    // Empty while the status is not known yet.
    std::optional<AutoStatus> status;
    bool fetching;
    bool busy;
    const char* text;
    bool green;
    // The two buttons differ in two cases. While disconnected and busy, or while connecting, the
    // normal one is off and the simplified one stays on; during a connect its press cancels. Both
    // are off while the status is unknown or disconnecting.
    bool button;        // normal layout
    bool simpleButton;  // simplified layout
    bool cancel;        // the action row's "Cancel connection"
    bool route;
  };
  // The fetching flag splits connecting into two texts. Busy changes no text: it only turns off
  // the normal button while disconnected, and a connected home keeps both buttons.
  const Case cases[] = {
      {std::nullopt, false, false, "Checking the VPN status…", false, false, false, false, false},
      {AutoStatus::disconnected, false, false, "VPN is off", false, true, true, false, false},
      {AutoStatus::disconnected, false, true, "VPN is off", false, false, true, false, false},
      {AutoStatus::connecting, true, true, "Getting settings…", false, false, true, true, false},
      {AutoStatus::connecting, false, true, "Starting the connection…", false, false, true, true, false},
      {AutoStatus::connected, false, false, "VPN is on", true, true, true, false, true},
      {AutoStatus::connected, false, true, "VPN is on", true, true, true, false, true},
      {AutoStatus::disconnecting, false, true, "Disconnecting…", false, false, false, false, false},
  };
  for (const Case& c : cases) {
    // Off and on each appear twice with the same text, so the busy mark tells their rows apart.
    const std::string name = std::string(c.text) + (c.busy ? " (busy)" : "");
    const HomeLook look = homeLook(HomeFacts{.status = c.status, .fetchingProfile = c.fetching, .busy = c.busy});
    EXPECT_EQ(look.statusText, QString::fromUtf8(c.text)) << name;
    EXPECT_EQ(look.lineText, look.statusText) << name;
    EXPECT_FALSE(look.lineFailure) << name;
    EXPECT_EQ(look.dotGreen, c.green) << name;
    EXPECT_EQ(look.buttonEnabled, c.button) << name;
    EXPECT_EQ(look.simpleButtonEnabled, c.simpleButton) << name;
    EXPECT_EQ(look.simplePressCancels, c.status == AutoStatus::connecting) << name;
    EXPECT_EQ(look.showCancel, c.cancel) << name;
    EXPECT_FALSE(look.showHelp || look.showRetry || look.showSupport || look.showCopy) << name;
    EXPECT_EQ(look.routeShown, c.route) << name;
    // An empty status equals no value, so it needs its own test here. Being busy does not make a
    // connected or disconnected home unsettled.
    EXPECT_EQ(look.unsettled, !c.status || c.status == AutoStatus::connecting || c.status == AutoStatus::disconnecting)
        << name;
  }
}

// A failure replaces the status text in the normal layout and offers what
// it allows; never while connecting.
TEST_F(HomeLookTest, AFailureOffersWhatItAllows) {
  struct Case {
    const char* name;
    AutoStatus status;
    bool busy;
    HomeFailure failure;
    bool help, retry, support, copy, compactRow;
  };
  // Retry shows only when the failure allows it, the home is disconnected and idle, and no help is
  // offered. Copy needs a code, and support shows in every row but the connecting one. The compact
  // row follows the failure rather than the visible buttons: "retry while connected" shows no
  // retry and no copy, yet still counts.
  const Case cases[] = {
      {"plain", AutoStatus::disconnected, false, failureWith(false), false, false, true, false, false},
      {"retry", AutoStatus::disconnected, false, failureWith(true), false, true, true, false, true},
      {"retry while busy", AutoStatus::disconnected, true, failureWith(true), false, false, true, false, true},
      {"retry while connected", AutoStatus::connected, false, failureWith(true), false, false, true, false, true},
      {"retry with a code", AutoStatus::disconnected, false, failureWith(true, QStringLiteral("tunnel")), false, true,
       true, true, true},
      {"a code alone", AutoStatus::connected, false, failureWith(false, QStringLiteral("engine_core_start")), false,
       false, true, true, true},
      {"help wins over retry", AutoStatus::disconnected, false,
       failureWith(true, QStringLiteral("sysext_approval"), MacTunnelHelp::approval), true, false, true, true, true},
      {"while connecting", AutoStatus::connecting, true, failureWith(true, QStringLiteral("tunnel")), false, false,
       false, false, true},
  };
  for (const Case& c : cases) {
    const HomeLook look = homeLook(HomeFacts{.status = c.status, .busy = c.busy, .failure = c.failure});
    EXPECT_EQ(look.showHelp, c.help) << c.name;
    EXPECT_EQ(look.showRetry, c.retry) << c.name;
    EXPECT_EQ(look.showSupport, c.support) << c.name;
    EXPECT_EQ(look.showCopy, c.copy) << c.name;
    EXPECT_EQ(look.compactShowsActions, c.compactRow) << c.name;
    EXPECT_TRUE(look.lineFailure) << c.name;
    EXPECT_EQ(look.lineText, c.failure.message()) << c.name;
    // The second look has the same facts without the failure, so only the failure can account for
    // a different key.
    EXPECT_NE(look.statusKey, homeLook(HomeFacts{.status = c.status, .busy = c.busy}).statusKey) << c.name;

    // The simplified layout keeps the status text; the failure shows apart.
    HomeFacts simple{.status = c.status, .busy = c.busy, .grannyMode = true, .failure = c.failure};
    const HomeLook simpleLook = homeLook(simple);
    EXPECT_FALSE(simpleLook.lineFailure) << c.name;
    EXPECT_EQ(simpleLook.lineText, simpleLook.statusText) << c.name;
    EXPECT_EQ(simpleLook.failureMessage, c.failure.message()) << c.name;
  }
}

TEST_F(HomeLookTest, ClosingDisablesEveryControl) {
  for (const AutoStatus status : {AutoStatus::disconnected, AutoStatus::connecting, AutoStatus::connected}) {
    // A connected home keeps both buttons while busy, and a connecting one keeps the simplified
    // button, so it is closing that turns them off here.
    const HomeLook look =
        homeLook(HomeFacts{.status = status, .busy = true, .closing = true, .failure = failureWith(true)});
    EXPECT_FALSE(look.buttonEnabled) << autoStatusName(status).toStdString();
    EXPECT_FALSE(look.simpleButtonEnabled) << autoStatusName(status).toStdString();
    EXPECT_FALSE(look.controlsEnabled) << autoStatusName(status).toStdString();
  }
  // The counterpart: without closing the controls are on, so the checks above cannot pass on a
  // value that is always false.
  EXPECT_TRUE(homeLook(HomeFacts{.status = AutoStatus::disconnected}).controlsEnabled);
}

// The action row keys change with what it offers, and a small screen in
// Auto mode may leave an empty row out.
TEST_F(HomeLookTest, TheActionRowsKeyAndWhetherASmallScreenLeavesItOut) {
  const HomeLook off = homeLook(HomeFacts{.status = AutoStatus::disconnected});
  const HomeLook connecting = homeLook(HomeFacts{.status = AutoStatus::connecting, .busy = true});
  const HomeLook failed = homeLook(HomeFacts{.status = AutoStatus::disconnected, .failure = failureWith(true)});
  const HomeLook plain = homeLook(HomeFacts{.status = AutoStatus::disconnected, .failure = failureWith(false)});
  EXPECT_NE(off.actionKey, connecting.actionKey);
  EXPECT_NE(off.actionKey, failed.actionKey);
  EXPECT_EQ(off.actionKey, plain.actionKey) << "a plain failure changes none of the key's parts";
  EXPECT_TRUE(off.actionRowOptional);
  EXPECT_TRUE(plain.actionRowOptional) << "support alone does not keep the row on a small screen";
  EXPECT_FALSE(connecting.actionRowOptional);
  EXPECT_FALSE(failed.actionRowOptional);
  // These facts differ from the first look only in the advanced flag, which alone makes an
  // otherwise empty row stay.
  EXPECT_FALSE(homeLook(HomeFacts{.status = AutoStatus::disconnected, .advanced = true}).actionRowOptional);
}

TEST_F(HomeLookTest, TheRouteLabelComesFromTheSelectedRouteElseTheTrafficView) {
  auto traffic = std::make_shared<TrafficView>();
  // The "(service)" in both names marks text that came with the data, so the checks can tell it
  // from a name looked up in the interface language. This one is shown as it came.
  traffic->route = RouteDisplay{QStringLiteral("NL"), QStringLiteral("Netherlands (service)"), QStringLiteral("VLESS")};
  traffic->severalRoutes = true;
  // The view is filled in first and then shared as const, the form in which the facts receive it.
  const std::shared_ptr<const TrafficView> view = traffic;

  const HomeLook automatic = homeLook(HomeFacts{.status = AutoStatus::connected, .traffic = view});
  EXPECT_TRUE(automatic.routeShown);
  EXPECT_EQ(automatic.routeCountry, "NL");
  EXPECT_EQ(automatic.routeCountryName, "Netherlands (service)");
  EXPECT_EQ(automatic.routeTechnology, "VLESS");
  EXPECT_TRUE(automatic.routeSeveral);

  ContainerRoute chosen;
  chosen.country = QStringLiteral("DE");
  chosen.countryName = QStringLiteral("Deutschland (service)");
  chosen.technology = QStringLiteral("Trojan XHTTP");
  // Both sources are given, and the selected route wins in every part. Its country name is
  // replaced by the one for DE, and the mark for several routes is dropped although the traffic
  // view still sets it.
  const HomeLook manual = homeLook(HomeFacts{.status = AutoStatus::connected, .selected = chosen, .traffic = view});
  EXPECT_EQ(manual.routeCountry, "DE");
  EXPECT_EQ(manual.routeCountryName, "Germany") << "the name in the interface language";
  EXPECT_EQ(manual.routeTechnology, "Trojan XHTTP");
  EXPECT_FALSE(manual.routeSeveral);

  // Both sources are present again, so only the status can keep the label hidden and its country
  // empty.
  const HomeLook notConnected =
      homeLook(HomeFacts{.status = AutoStatus::connecting, .selected = chosen, .traffic = view});
  EXPECT_FALSE(notConnected.routeShown);
  EXPECT_TRUE(notConnected.routeCountry.isEmpty());
}

}  // namespace
}  // namespace kalo::app
