// The Advanced panel: its rows, badge and empty messages built from the real
// route containers, a tap's selection and switch over fakes in virtual
// time, and the panel drawn offscreen in each language.
#include "app/features/android_auto/home/advance_routes.h"
#include "app/features/android_auto/home/auto_home_view.h"
#include "tests/app/features/android_auto/home/home_fixture.h"
#include "tests/app/features/android_auto/home/route_builders.h"
#include "tests/app/support/inline_view.h"
#include "tests/app/support/screen_checks.h"

#include <QDir>
#include <QQuickItemGrabResult>

#include <gtest/gtest.h>

namespace kalo::app {
namespace {

using namespace std::chrono_literals;
using testing::hex24;
using testing::HomeFixture;
using testing::InlineView;
using testing::route;

constexpr char kSnapshotPath[] = "/v1/subscription/auto/container";
constexpr char kConnectPath[] = "/v1/subscription/auto/container/connect";
const QString kSwitchFailed = QStringLiteral("Could not switch servers. Try again.");

// All routes given here share one default revision; a test that needs the service to have moved on
// passes another, such as hex24('b').
std::string snapshot(const std::vector<Json>& routes, const std::string& revision = hex24('a')) {
  return testing::snapshot(routes, {.revision = revision});
}
// Routes 1 and 2 in Germany, 3 in France, 4 in a country the service names
// and that has no flag.
std::vector<Json> fourRoutes() {
  return {route('1', "DE"), route('2', "DE"), route('3', "FR"), route('4', "QM", true, "Elsewhere")};
}
// A manual connection of route `id` as tag "t1".
std::string manual(char id, const std::string& ticket, std::int64_t expiresAt = testing::kConnectionExpiresAt) {
  return testing::connection({{"t1", id}}, {.ticket = ticket, .expiresAt = expiresAt});
}

// Pairs the panel's model with a home running over fakes. The model belongs to this derived
// fixture, so it is destroyed before the home kept in the base.
class AdvancePanelTest : public HomeFixture {
 protected:
  AutoHomeState& homeWith(const std::vector<Json>& routes) {
    // The answer has to be in place before the home is shown, because showing it already asks for
    // the snapshot.
    api_->answers[kSnapshotPath] = {200, snapshot(routes)};
    AutoHomeState& home = shownHome();
    home.setAdvanced(true);
    settle();
    panel_.setHome(&home);
    return home;
  }
  std::vector<QString> labels() const {
    std::vector<QString> out;
    for (const AdvanceRow& row : panel_.panel().rows) out.push_back(row.label);
    return out;
  }
  // Names each chosen row by the first digit of its route id, so route 3 reads as "3", or "3
  // pending" while a switch to it runs. Going through all the rows also reveals two checks at
  // once.
  std::vector<std::string> chosen() const {
    std::vector<std::string> out;
    for (const AdvanceRow& row : panel_.panel().rows) {
      if (row.chosen) out.push_back(row.route.routeId.substr(0, 1) + (row.pending ? " pending" : ""));
    }
    return out;
  }
  // An empty list gives false as well, so a test that expects disabled rows should first see this
  // return true.
  bool anyEnabled() const {
    const auto& rows = panel_.panel().rows;
    return std::any_of(rows.begin(), rows.end(), [](const AdvanceRow& row) { return row.enabled; });
  }
  // Rows count from zero: over fourRoutes, tap(2) picks route 3. Settling runs the work up to its
  // end, or up to a held answer or closed gate.
  void tap(int row) {
    panel_.select(row);
    settle();
  }

  AdvanceRoutesModel panel_;
};

TEST_F(AdvancePanelTest, RowsAreTheConfirmedRoutesWithACountryNumberedWhereTheCountryRepeats) {
  // Five routes make three rows: route 5 is built with false and route 6 has no country, so both
  // are left out. Germany is left with two rows and gets numbers, while France has one and stays
  // bare.
  homeWith({route('1', "DE"), route('5', "SE", false), route('2', "DE"), route('3', "FR"), route('6', nullptr)});
  EXPECT_EQ(labels(), (std::vector<QString>{"Germany \u00B7 1", "Germany \u00B7 2", "France"}));
  ASSERT_EQ(panel_.panel().rows.size(), 3u);
  EXPECT_EQ(panel_.panel().rows[0].flag, "qrc:/assets/route_flags/DE.svg");
  EXPECT_EQ(panel_.panel().rows[0].route.technology, "VLESS");
  EXPECT_EQ(panel_.listKey(), "box-1");
  // Nothing is polled between the two readings, so the change of language alone has to rename the
  // rows.
  setCurrentLang(AppLang::ru);
  EXPECT_EQ(labels(), (std::vector<QString>{"Германия \u00B7 1", "Германия \u00B7 2", "Франция"}));
  setCurrentLang(AppLang::en);
}

TEST_F(AdvancePanelTest, AFlagIsOnlyEverAPictureOfTwoCapitals) {
  struct Case {
    std::optional<QString> country;
    QString source;
  };
  // The code becomes part of a resource path, so its shape matters as much as its meaning: "../DE"
  // and "D/" would otherwise lead to another path. XA has the right shape and still gives nothing,
  // which shows that the shape alone is not enough.
  for (const Case& c : {
           Case{QStringLiteral("DE"), QStringLiteral("qrc:/assets/route_flags/DE.svg")},
           Case{QStringLiteral("XK"), QStringLiteral("qrc:/assets/route_flags/XK.svg")},
           Case{QStringLiteral("XA"), {}},  // no picture
           Case{QStringLiteral("de"), {}},
           Case{QStringLiteral("D"), {}},
           Case{QStringLiteral("../DE"), {}},
           Case{QStringLiteral("D/"), {}},
           Case{std::nullopt, {}},
       }) {
    SCOPED_TRACE(c.country.value_or("none").toStdString());
    EXPECT_EQ(routeFlagSource(c.country), c.source);
  }
}

TEST_F(AdvancePanelTest, TheBadgeNamesTheNetworkAndOnlyWiFiGetsTheGradient) {
  struct Case {
    const char* transport;
    QString text;
    bool wifi;
  };
  for (const Case& c : {
           Case{"wifi", QStringLiteral("Wi\u2011Fi"), true},
           Case{"cellular", QStringLiteral("Mobile network"), false},
           Case{"ethernet", QStringLiteral("Ethernet"), false},
           Case{"other", QStringLiteral("Current network"), false},
       }) {
    SCOPED_TRACE(c.transport);
    // The old home goes first, so that the new one reads the transport set below from its start
    // and no state carries over between the cases.
    home_.reset();
    link_->current.transport = QString::fromLatin1(c.transport);
    homeWith(fourRoutes());
    EXPECT_EQ(panel_.badge(), c.text);
    EXPECT_EQ(panel_.wifi(), c.wifi);
  }
  home_.reset();
  link_->gate.close();  // the network not read yet
  homeWith(fourRoutes());
  EXPECT_EQ(panel_.badge(), "Identifying network\u2026");
  link_->gate.open();
}

TEST_F(AdvancePanelTest, WithoutRoutesTheFirstReasonThatAppliesIsShownAndCheckAgainPollsForced) {
  struct Case {
    const char* name;
    testing::PathAdapter::Answer answer;
    QString message;
  };
  // The three answers keep the reasons apart: a 404 says that the installation has no containers,
  // a 500 is a refresh that failed, and a 200 whose only route is built with false leaves a valid
  // snapshot without a row to show.
  for (const Case& c : {
           Case{"no route containers", {404, ""}, "Advanced Mode is unavailable for this installation."},
           Case{"a failed refresh", {500, ""}, "Could not refresh routes."},
           Case{"no Advanced route",
                {200, snapshot({route('5', "SE", false)})},
                "No available servers for this network yet."},
       }) {
    SCOPED_TRACE(c.name);
    home_.reset();
    api_->answers[kSnapshotPath] = c.answer;
    AutoHomeState& home = shownHome();
    panel_.setHome(&home);
    EXPECT_FALSE(panel_.hasRoutes());
    EXPECT_EQ(panel_.message(), c.message);
  }
  home_.reset();
  api_->answers[kSnapshotPath] = {200, snapshot(fourRoutes()), true};  // held: no snapshot yet
  AutoHomeState& home = shownHome();
  panel_.setHome(&home);
  EXPECT_EQ(panel_.message(), "Finding routes\u2026");
  EXPECT_EQ(panel_.listKey(), "no-container");
  // The release lets the waiting request go; with the flag cleared as well, the forced poll
  // further down is answered without a release of its own.
  api_->answers[kSnapshotPath].held = false;
  api_->release();
  settle();
  EXPECT_TRUE(panel_.hasRoutes());

  // Counted right before the forced poll, so the polls made while the home was coming up do not
  // enter the comparison.
  const std::size_t asked = api_->count(kSnapshotPath);
  panel_.checkAgain();
  settle();
  EXPECT_EQ(api_->count(kSnapshotPath), asked + 1) << "a forced poll asks the service at once";
}

TEST_F(AdvancePanelTest, DisconnectedATapOnlyMovesTheCheckAndTheNextConnectUsesIt) {
  homeWith(fourRoutes());
  EXPECT_EQ(chosen(), std::vector<std::string>{"1"}) << "the first Advanced route before any choice";
  tap(2);
  EXPECT_EQ(chosen(), std::vector<std::string>{"3"});
  // Neither a command nor a haptic reached the VPN: without a connection the tap is only a choice
  // kept for later.
  EXPECT_TRUE(vpn_->log.empty());
  EXPECT_TRUE(vpn_->haptics.empty());
  api_->answers[kConnectPath] = {200, manual('3', "ticket-3")};
  EXPECT_TRUE(finish(home_->toggle()).value);
  // Route 1 was the choice before the tap, so finding route 3 in the request body shows that the
  // tapped row was used and not the default.
  EXPECT_EQ(Json::parse(api_->bodies[kConnectPath].back()).value("routeId", ""), hex24('3'));
}

TEST_F(AdvancePanelTest, RowsAreDisabledWhileBusyConnectingOrStaleAndATapThenDoesNothing) {
  AutoHomeState& home = homeWith(fourRoutes());
  ASSERT_TRUE(anyEnabled());
  // With the gate closed the engine's start cannot finish, which keeps the home in its connecting
  // state for as long as the test needs to look at it.
  vpn_->startGate.close();
  QCoro::Task<> connecting = home.toggle(false, true);
  settle();
  EXPECT_FALSE(anyEnabled()) << "connecting";
  tap(2);
  vpn_->startGate.open();
  settle();
  EXPECT_TRUE(anyEnabled());
  EXPECT_EQ(chosen(), std::vector<std::string>{}) << "connected over an automatic connection: no row";

  // The same hold on the way down, so that disconnecting can be observed too.
  vpn_->stopGate.close();
  QCoro::Task<> stopping = home.toggle();
  settle();
  EXPECT_FALSE(anyEnabled()) << "disconnecting";
  vpn_->stopGate.open();
  settle();

  link_->gate.close();  // no poll refreshes the snapshot
  // A snapshot stays fresh for 300 seconds, so 301 puts it one second past its limit.
  advance(301s);
  EXPECT_FALSE(anyEnabled()) << "stale";
  const auto before = chosen();
  // The check must stay where it was: a row that is off refuses a tap in the model itself and not
  // only in its looks.
  tap(2);
  EXPECT_EQ(chosen(), before);
  link_->gate.open();
}

TEST_F(AdvancePanelTest, RowsTurnOffTheMomentTheSnapshotGoesStaleWithNothingElseChanging) {
  AutoHomeState& home = homeWith(fourRoutes());
  // Taken again half a second in, the snapshot goes stale off the beat of
  // the home's tick and polls: nothing but its own staleness changes then.
  advance(500ms);
  panel_.checkAgain();
  settle();
  ASSERT_TRUE(home.containers()->snapshot());
  // Read after the forced poll, since a limit taken from the first snapshot would lie half a
  // second too early.
  const std::int64_t staleAt = home.containers()->snapshot()->staleAtMs();
  ASSERT_EQ(staleAt - clock().monotonicMs(), 300'000);
  // Reads the rows through the list model's role, as a view does, so the test sees what the view
  // would be given and not just the panel's own data.
  const auto rowsEnabled = [this] {
    std::vector<bool> out;
    AdvanceRouteList& list = *panel_.routes();
    for (int i = 0; i < list.rowCount(); ++i) {
      out.push_back(list.data(list.index(i), AdvanceRouteList::EnabledRole).toBool());
    }
    return out;
  };
  // Stops one millisecond short of the limit: with 300,000 ms left it advances 299,999, and the
  // snapshot must still be fresh with its four rows on.
  advance(std::chrono::milliseconds(staleAt - clock().monotonicMs() - 1));
  ASSERT_TRUE(home.containers()->snapshot()->fresh());
  ASSERT_EQ(rowsEnabled(), std::vector<bool>(4, true));

  // The count and the signal connection are taken this late so that they cover the last
  // millisecond alone.
  const int repaints = repaints_;
  int told = 0;
  QObject::connect(panel_.routes(), &AdvanceRouteList::dataChanged, [&told] { ++told; });
  advance(1ms);
  EXPECT_EQ(repaints_, repaints) << "the home itself did not change";
  EXPECT_EQ(rowsEnabled(), std::vector<bool>(4, false));
  // dataChanged can cover a range of rows in one signal, so a count of four also pins down that
  // the rows are announced one by one.
  EXPECT_EQ(told, 4) << "the view is told of each row";
}

TEST_F(AdvancePanelTest, ATapFromAnOlderRevisionIsIgnored) {
  AutoHomeState& home = homeWith(fourRoutes());
  // The row and its revision are copies, so they keep their old values when the poll below
  // replaces what the panel shows.
  const AdvanceRow row = panel_.panel().rows[2];
  const std::string revision = panel_.panel().revision;
  api_->answers[kSnapshotPath] = {200, snapshot(fourRoutes(), hex24('b'))};
  home.routeChanged();
  settle();
  ASSERT_NE(home.containers()->snapshot()->revision(), revision);
  // Calls the home directly to be sure that the old revision is what it gets. The network
  // generation passed is the current one, so the revision alone makes the tap out of date.
  EXPECT_TRUE(finish(home.selectAdvancedRoute(home.sharedContainers(), row.route,
                                              home.containers()->networkGeneration(), revision))
                  .value);
  EXPECT_EQ(chosen(), std::vector<std::string>{"1"});
}

// Starts the switch tests from a running manual connection. The tickets tell the connections
// apart: ticket-1 is the one in use, ticket-3 the one a switch to route 3 would bring.
class AdvanceSwitch : public AdvancePanelTest {
 protected:
  // Connected over route 1 picked by hand.
  AutoHomeState& onRouteOne() {
    AutoHomeState& home = homeWith(fourRoutes());
    api_->answers[kConnectPath] = {200, manual('1', "ticket-1")};
    EXPECT_TRUE(finish(home.toggle()).value);
    EXPECT_EQ(home.status(), AutoStatus::connected);
    EXPECT_EQ(chosen(), std::vector<std::string>{"1"});
    return home;
  }
};

TEST_F(AdvanceSwitch, ATapWhileConnectedSwitchesWithASpinnerAndMovesTheCheck) {
  AutoHomeState& home = onRouteOne();
  // The last field holds the reply back, so the home stays in the middle of the switch while the
  // spinner, the disabled rows and the haptic are checked.
  api_->answers[kConnectPath] = {200, manual('3', "ticket-3"), true};
  tap(2);
  EXPECT_TRUE(home.busy());
  EXPECT_EQ(chosen(), std::vector<std::string>{"3 pending"});
  EXPECT_FALSE(anyEnabled());
  EXPECT_EQ(vpn_->haptics, std::vector<ConnectionHaptic>{ConnectionHaptic::shortTap}) << "sent and its failure dropped";
  api_->release();
  settle();
  EXPECT_FALSE(home.busy());
  // The connection is replaced only now, after the reply: while it was held, the row was pending
  // and the old connection still in use.
  EXPECT_EQ(home.connection()->ticket, "ticket-3");
  EXPECT_EQ(chosen(), std::vector<std::string>{"3"});
  // The new connection reaches the controller as a refresh, the step that refreshError makes fail
  // in a later test.
  EXPECT_EQ(vpn_->log.back(), "refresh");
  EXPECT_TRUE(snacks_.empty());
}

TEST_F(AdvanceSwitch, ATapOnTheRouteInUseDoesNothing) {
  AutoHomeState& home = onRouteOne();
  const std::size_t connects = api_->count(kConnectPath);
  // Row 0 is route 1, the one in use. No request and no haptic may follow, although a real switch
  // gives its haptic before the reply arrives.
  tap(0);
  EXPECT_FALSE(home.busy());
  EXPECT_EQ(api_->count(kConnectPath), connects);
  EXPECT_TRUE(vpn_->haptics.empty());
}

TEST_F(AdvanceSwitch, ASwitchThatCannotBeMadeSaysSoAndKeepsTheRunningRoute) {
  struct Case {
    const char* name;
    std::function<void(testing::FakeVpn&, testing::PathAdapter&)> setUp;
  };
  // The cases fail at three successive points: the service refuses the request, its reply is no
  // longer valid, and the engine rejects a good reply. After each the old ticket and check must be
  // back, with one message.
  for (const Case& c : {
           Case{"no manual connection",
                [](auto&, auto&api) {
                  api.answers[kConnectPath] = {503, ""};
                }},
           Case{"an expired one",
                [](auto&, auto&api) {
                  // Expiry is in seconds and the fixture's epoch in milliseconds, hence the
                  // division; taking one away puts the expiry a second before the fixture's start,
                  // so the connection has run out on arrival.
                  api.answers[kConnectPath] = {200, manual('3', "ticket-3", testing::kEpochMs / 1000 - 1)};
                }},
           Case{"a start that fails",
                [](auto&vpn, auto&api) {
                  api.answers[kConnectPath] = {200, manual('3', "ticket-3")};
                  vpn.refreshError = std::make_exception_ptr(std::runtime_error("engine"));
                }},
       }) {
    SCOPED_TRACE(c.name);
    home_.reset();
    // The fake VPN outlives the home. Without this reset the next home would find itself
    // connected, and onRouteOne's toggle would then not start a connection.
    vpn_->current = AutoStatus::disconnected;
    // onRouteOne must not meet the error left by an earlier case, so it is cleared here and set
    // again only in setUp.
    vpn_->refreshError = nullptr;
    snacks_.clear();
    AutoHomeState& home = onRouteOne();
    c.setUp(*vpn_, *api_);
    tap(2);
    EXPECT_FALSE(home.busy());
    EXPECT_EQ(home.connection()->ticket, "ticket-1");
    EXPECT_EQ(chosen(), std::vector<std::string>{"1"});
    EXPECT_EQ(snacks_, std::vector<QString>{kSwitchFailed});
  }
}

TEST_F(AdvanceSwitch, WhileARefreshAwaitsItsReplyATapSendsNothingAndAfterItATapSwitches) {
  AutoHomeState& home = onRouteOne();
  vpn_->oneStartAtATime = true;
  vpn_->startGate.close();
  // Started on the controller and not through the home, so the controller is occupied while the
  // home is not busy and still takes the tap.
  QCoro::Task<bool> refresh = vpn_->start(testing::autoProfile(std::nullopt), true);  // the re-check's refresh
  ASSERT_TRUE(vpn_->startGate.waiting());
  // Counted with the refresh already in it, so that a further start can only come from a tap.
  const std::size_t started = vpn_->started.size();
  api_->answers[kConnectPath] = {200, manual('3', "ticket-3")};
  tap(2);
  EXPECT_EQ(vpn_->started.size(), started) << "no line went to the engine";
  EXPECT_EQ(home.connection()->ticket, "ticket-1");
  EXPECT_EQ(chosen(), std::vector<std::string>{"1"});
  // The tap is not dropped silently: it got as far as a switch that could not be made, and the
  // user is told so.
  EXPECT_EQ(snacks_, std::vector<QString>{kSwitchFailed});
  vpn_->startGate.open();
  settle();
  ASSERT_TRUE(refresh.isReady());
  tap(2);
  // One start more than before: the refused tap was not queued up to run after the refresh.
  EXPECT_EQ(vpn_->started.size(), started + 1);
  EXPECT_EQ(home.connection()->ticket, "ticket-3");
  EXPECT_EQ(chosen(), std::vector<std::string>{"3"});
}

TEST_F(AdvanceSwitch, ATapFromAnOlderRevisionOrNetworkStartsNoSwitch) {
  struct Case {
    const char* name;
    bool newNetwork;  // otherwise a new revision on the same network
  };
  for (const Case& c : {Case{"a newer revision", false}, Case{"another network", true}}) {
    SCOPED_TRACE(c.name);
    home_.reset();
    vpn_->current = AutoStatus::disconnected;
    snacks_.clear();
    AutoHomeState& home = onRouteOne();
    const AdvanceRow row = panel_.panel().rows[2];
    const std::int64_t network = panel_.panel().networkGeneration;
    const std::string revision = panel_.panel().revision;
    if (c.newNetwork) {
      // A new link id is what makes the containers see another network and raise a new generation;
      // the snapshot answer keeps its revision.
      link_->current.id = QStringLiteral("link-2");
    } else {
      api_->answers[kSnapshotPath] = {200, snapshot(fourRoutes(), hex24('b'))};
    }
    home.routeChanged();
    settle();
    ASSERT_FALSE(home.busy());
    // Together with the next line this makes sure that exactly one of the two differs. With
    // another network the generation changes and the revision stays; with a newer revision it is
    // the other way round. If both moved, the test could not tell which of them stopped the
    // switch.
    ASSERT_EQ(home.containers()->networkGeneration() != network, c.newNetwork);
    ASSERT_EQ(home.containers()->snapshot()->revision() != revision, !c.newNetwork);
    // The change of network or revision must itself leave the connection alone, or the checks
    // after the tap would prove nothing about the tap.
    ASSERT_EQ(home.connection()->ticket, "ticket-1");
    const std::size_t connects = api_->count(kConnectPath);
    const std::vector<std::string> log = vpn_->log;
    const std::size_t haptics = vpn_->haptics.size();
    api_->answers[kConnectPath] = {200, manual('3', "ticket-3"), true};  // a switch would wait here

    // The row's own network and revision, whichever the panel would still
    // pass on.
    QCoro::Task<> tapping = home.selectAdvancedRoute(home.sharedContainers(), row.route, network, revision);
    settle();
    EXPECT_TRUE(tapping.isReady()) << "it ends at once";
    EXPECT_FALSE(home.busy());
    EXPECT_EQ(api_->count(kConnectPath), connects);
    EXPECT_EQ(vpn_->log, log) << "no line to the controller";
    EXPECT_EQ(vpn_->haptics.size(), haptics);
    EXPECT_EQ(chosen(), std::vector<std::string>{"1"}) << "no pending row";
    EXPECT_EQ(home.connection()->ticket, "ticket-1");
    EXPECT_TRUE(snacks_.empty());
    api_->release();
    settle();
  }
}

// The panel drawn in each language: flags, numbered names, a missing flag,
// the chosen and the pending row, the badges and every empty message.
class AdvancePanelShots : public AdvancePanelTest {
 protected:
  // Draws the panel in a window of the given size, checks it for missing glyphs and layout faults
  // and saves the picture. The picture is not compared with another one, so a change of looks
  // alone fails nothing here.
  void shoot(AutoHomeState& home, const QString& name, int width = 420, int height = 330) {
    // Declared before the window so that it is destroyed after it, because the scene holds a bare
    // pointer to the view.
    AutoHomeView view(&home);
    // On the page's colour, as on the home screen.
    InlineView shown(
        "Rectangle { id: page; required property AutoHomeView view; color: Theme.background\n"
        "  AdvanceRoutes { objectName: \"panel\"; anchors.fill: parent; anchors.margins: 8; view: page.view } }",
        {{"view", QVariant::fromValue(static_cast<QObject*>(&view))}}, width, height);
    // A failed ASSERT returns from this helper only; the calling test goes on with its next shot.
    ASSERT_EQ(shown.error(), "");
    settle();
    EXPECT_EQ(testing::missingGlyphs(shown.root()), std::vector<std::string>{}) << name.toStdString();
    EXPECT_EQ(testing::layoutFaults(shown.item(QStringLiteral("panel"))), std::vector<std::string>{})
        << name.toStdString();
    const QImage image = shown.window().grabWindow();
    const QString folder = QDir(KALO_SCREENSHOT_DIR).absoluteFilePath(QStringLiteral("advance-routes"));
    // QImage::save does not create folders, so without this the first picture of a fresh build
    // would not be written.
    QDir().mkpath(folder);
    EXPECT_TRUE(image.save(folder + "/" + name + ".png"));
  }
};

TEST_F(AdvancePanelShots, EachLanguage) {
  for (const auto& [lang, code] : {std::pair{AppLang::en, "en"}, {AppLang::ru, "ru"}, {AppLang::zh, "zh"}}) {
    setCurrentLang(lang);
    home_.reset();
    // The language before left the fake connected, and this home has to start disconnected for the
    // first shot.
    vpn_->current = AutoStatus::disconnected;
    AutoHomeState& home = homeWith(fourRoutes());
    shoot(home, QStringLiteral("routes-wifi-") + code);
    api_->answers[kConnectPath] = {200, manual('1', "ticket-1")};
    ASSERT_TRUE(finish(home.toggle()).value);
    // Held so that the switch is still under way when the picture is taken; the pending row is
    // visible only until the release below.
    api_->answers[kConnectPath] = {200, manual('3', "ticket-3"), true};
    tap(2);
    shoot(home, QStringLiteral("routes-pending-") + code, 300, 260);  // a narrow panel
    api_->release();
    settle();

    // A new home for each state, since the transport and the answer have to be set before it is
    // shown.
    home_.reset();
    link_->current.transport = QStringLiteral("cellular");
    api_->answers[kSnapshotPath] = {404, ""};
    shoot(shownHome(), QStringLiteral("unavailable-cellular-") + code);
    home_.reset();
    link_->current.transport = QStringLiteral("ethernet");
    api_->answers[kSnapshotPath] = {500, ""};
    shoot(shownHome(), QStringLiteral("refresh-failed-ethernet-") + code, 300, 220);
    home_.reset();
    link_->current.transport = QStringLiteral("other");
    api_->answers[kSnapshotPath] = {200, snapshot({route('5', "SE", false)})};
    shoot(shownHome(), QStringLiteral("no-servers-other-") + code, 300, 220);
    home_.reset();
    // Back to Wi-Fi for this shot and for the first one of the next language, whose file name says
    // wifi.
    link_->current.transport = QStringLiteral("wifi");
    link_->gate.close();
    shoot(shownHome(), QStringLiteral("identifying-") + code);
    // Opened again before the next language, whose home needs the network to be read in order to
    // have any rows.
    link_->gate.open();
    settle();
  }
  setCurrentLang(AppLang::en);
}

}  // namespace
}  // namespace kalo::app
