// One home tick's statistics read with a frame of 64 routes through the
// real consumers (load learning, the engine journal, the traffic
// confirmation and health watch, the traffic tracker), and the Advanced
// panel's rebuild for 100 routes; over fakes of the service and the
// controller. Run by scripts/bench-home-tick.sh.
//   bench_home_tick [rounds]
#include "app/features/android_auto/home/advance_routes.h"
#include "tests/app/features/android_auto/home/home_fixture.h"

#include <QApplication>
#include <QElapsedTimer>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <vector>

namespace kalo::app {
namespace {

int rounds = 2000;

using testing::hex24;

// A route id of 24 hex digits for `n`.
std::string routeId(int n) {
  char text[25];
  std::snprintf(text, sizeof text, "%024x", n + 1);
  return text;
}

std::string snapshot(int routes) {
  Json list = Json::array();
  const char* countries[] = {"DE", "FR", "NL", "SE", "FI", "PL", "US", "GB"};
  for (int i = 0; i < routes; ++i) {
    list.push_back(Json{{"routeId", routeId(i)},
                        {"generation", hex24('e')},
                        {"technology", "vless"},
                        {"basis", "tested"},
                        {"country", countries[i % 8]}});
  }
  return Json{{"containerId", "box-1"}, {"revision", hex24('a')}, {"validUntil", 1'800'000'000},
              {"ttlSeconds", 900},      {"attemptHistory", true}, {"routes", list}}
      .dump();
}

// An automatic connection whose tags t0 .. t63 carry the first 64 routes.
std::string connection() {
  Json outbounds = Json::array();
  Json routes = Json::object();
  for (int i = 0; i < 64; ++i) {
    const std::string tag = "t" + std::to_string(i);
    outbounds.push_back(Json{{"tag", tag}});
    routes[tag] = Json{{"routeId", routeId(i)}};
  }
  return Json{
      {"profile", {{"outbounds", outbounds}, {"meta", {{"kaloRoutes", routes}, {"kaloRouteRevision", hex24('a')}}}}},
      {"ticket", "ticket-1"},
      {"expiresAt", 1'900'000'000},
      {"failureReceipt", "receipt-1"},
      {"attemptIssuedAt", 1'700'000'000}}
      .dump();
}

// A frame in which every route has carried a little more.
Json frame(int n) {
  Json rows = Json::array();
  for (int i = 0; i < 64; ++i) {
    rows.push_back(Json{{"tag", "t" + std::to_string(i)},
                        {"tech", "vless"},
                        {"rxBytes", n * (i + 1) * 100},
                        {"txBytes", n * (i + 1) * 10}});
  }
  return Json{{"epoch", "e1"},
              {"routeRevision", hex24('a')},
              {"rxBytes", n * 208'000},
              {"txBytes", n * 20'800},
              {"sampledMs", testing::kEpochMs + n * 1000},
              {"routes", rows}};
}

void report(const char* name, std::vector<double> us) {
  std::sort(us.begin(), us.end());
  std::printf("%-28s median %8.1f us, p95 %8.1f us, max %8.1f us over %zu\n", name, us[us.size() / 2],
              us[us.size() * 95 / 100], us.back(), us.size());
  std::fflush(stdout);
}

class HomeTick : public testing::HomeFixture {};

TEST_F(HomeTick, StatisticsOf64Routes) {
  api_->answers["/v1/subscription/auto/container"] = {200, snapshot(64)};
  api_->answers["/v1/subscription/auto/container/connect"] = {200, connection()};
  AutoHomeState& home = shownHome();
  ASSERT_TRUE(finish(home.toggle()).value);
  ASSERT_TRUE(home.connection());
  std::vector<double> us;
  for (int n = 1; n <= rounds; ++n) {
    vpn_->stats = frame(n);
    QElapsedTimer timer;
    timer.start();
    advance(std::chrono::seconds(1));  // one tick, and the work it started without waiting
    us.push_back(static_cast<double>(timer.nsecsElapsed()) / 1000);
    ASSERT_FALSE(vpn_->stats) << "the tick read the frame";
  }
  ASSERT_FALSE(home.traffic()->points.empty());
  report("tick, 64-route frame", us);
}

TEST_F(HomeTick, PanelOf100Routes) {
  api_->answers["/v1/subscription/auto/container"] = {200, snapshot(100)};
  AutoHomeState& home = shownHome();
  AdvanceRoutesModel panel;
  panel.setHome(&home);
  ASSERT_EQ(panel.panel().rows.size(), 100u);
  std::vector<double> us;
  for (int n = 0; n < rounds; ++n) {
    QElapsedTimer timer;
    timer.start();
    panel.rebuild();
    us.push_back(static_cast<double>(timer.nsecsElapsed()) / 1000);
  }
  report("panel rebuild, 100 routes", us);
}

}  // namespace
}  // namespace kalo::app

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  if (argc > 1) kalo::app::rounds = std::max(10, std::atoi(argv[1]));
  return RUN_ALL_TESTS();
}
