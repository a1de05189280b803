/*
 * Checks how a JSON answer of the service becomes a RouteSnapshot with its routes, and how that
 * snapshot is stored and read back. Small builders make a valid answer, and the tables change it
 * member by member, so that a wrong result points to its cause. A fault in a required member
 * refuses the answer, while a bad optional member falls back to a default. Lifetimes run on an
 * installed clock that the test advances itself.
 */
#include "app/features/android_auto/routes/route_snapshot.h"

#include "app/core/i18n/app_lang.h"
#include "app/core/time/app_clock.h"
#include "tests/app/support/virtual_requests.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>

namespace kalo::app {
namespace {

using namespace std::chrono_literals;

const std::string kRevision(24, 'a');

Json route(const std::string& id, const std::string& basis = "tested") {
  return Json{{"routeId", id}, {"generation", std::string(24, 'e')}, {"technology", "vless"}, {"basis", basis}};
}
std::string id(char c) { return std::string(24, c); }

// Has no ttlSeconds, so its lifetime rests on the server's date or, without one, on the default of
// 120 s.
Json answer(Json routes = Json::array({route(id('1'))})) {
  return Json{
      {"containerId", "c-1"}, {"revision", kRevision}, {"validUntil", 1'800'000'000}, {"routes", std::move(routes)}};
}
// Works on a copy, so calls can be nested and the value passed in stays as it was.
Json with(Json value, const std::string& key, Json member) {
  value[key] = std::move(member);
  return value;
}

TEST(RouteSnapshot, RefusesWholeAnswersOnlyForTheirOwnFaults) {
  Json repeated = answer(Json::array({route(id('1')), route(id('1'))}));
  Json shortGeneration = answer(Json::array({with(route(id('1')), "generation", std::string(23, 'e'))}));
  // The second route is fine, but one bad entry refuses the whole answer. The trailing blank shows
  // that the basis is compared without trimming.
  Json badBasis = answer(Json::array({route(id('1'), "personal "), route(id('2'))}));
  // Types are strict: 1.8e9 equals the valid time but is refused as a float. An empty route list
  // is a valid answer, and shadow refuses by being true, not by being there.
  const struct {
    const char* what;
    Json value;
    bool taken;
  } cases[] = {
      {"an answer", answer(), true},
      {"no routes at all", answer(Json::array()), true},
      {"shadow", with(answer(), "shadow", true), false},
      {"shadow false", with(answer(), "shadow", false), true},
      {"a repeated route id", repeated, false},
      {"a generation of 23 digits", shortGeneration, false},
      {"an unknown basis", badBasis, false},
      {"a revision in capitals", with(answer(), "revision", std::string(24, 'A')), false},
      {"validUntil as a float", with(answer(), "validUntil", 1.8e9), false},
      {"validUntil as text", with(answer(), "validUntil", "1800000000"), false},
      {"routes as an object", with(answer(), "routes", Json::object()), false},
      {"no container id", Json{{"revision", kRevision}, {"validUntil", 1}, {"routes", Json::array()}}, false},
      {"not an object", Json::array(), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(RouteSnapshot::decode(c.value).has_value(), c.taken);
  }
}

TEST(RouteSnapshot, ItsLifetimeComesFromTheAnswer) {
  testing::InstalledClock clock;
  const std::int64_t validUntil = 1'800'000'000;
  // A validUntil of 0 gives no lifetime, even with ttlSeconds 300. Otherwise a whole ttlSeconds
  // counts first, then validUntil less the server's date, then 120 s. The result is held between 0
  // and 900 s: 2000 becomes 900, -1 becomes 0, and 5 - (-1) gives 6.
  const struct {
    const char* what;
    Json value;
    // Seconds since 1970, possibly negative. In the far-ends case the difference is about 2^64,
    // more than a signed 64-bit number holds, and must still come out as 900 s.
    std::optional<std::int64_t> serverTime;
    std::chrono::seconds ttl;
  } cases[] = {
      {"validUntil 0 with ttlSeconds", with(with(answer(), "validUntil", 0), "ttlSeconds", 300), std::nullopt, 0s},
      {"validUntil negative", with(answer(), "validUntil", -5), validUntil, 0s},
      {"no ttlSeconds, no date", answer(), std::nullopt, 120s},
      {"a date 2000 s before validUntil", answer(), validUntil - 2000, 900s},
      {"a date 300 s before validUntil", answer(), validUntil - 300, 300s},
      {"a date after validUntil", answer(), validUntil + 10, 0s},
      {"a date before 1970", with(answer(), "validUntil", 5), -1, 6s},
      {"the far ends of time", with(answer(), "validUntil", std::numeric_limits<std::int64_t>::max()),
       std::numeric_limits<std::int64_t>::min() + 1, 900s},
      {"ttlSeconds wins over the date", with(answer(), "ttlSeconds", 60), validUntil - 2000, 60s},
      {"ttlSeconds above 900", with(answer(), "ttlSeconds", 5000), std::nullopt, 900s},
      {"ttlSeconds negative", with(answer(), "ttlSeconds", -1), std::nullopt, 0s},
      {"ttlSeconds as a float", with(answer(), "ttlSeconds", 60.0), std::nullopt, 120s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::optional<RouteSnapshot> snapshot = RouteSnapshot::decode(c.value, c.serverTime);
    ASSERT_TRUE(snapshot);
    EXPECT_EQ(snapshot->ttl(), c.ttl);
    EXPECT_EQ(snapshot->fresh(), c.ttl > 0s);
  }
  const std::optional<RouteSnapshot> snapshot = RouteSnapshot::decode(answer());
  // The end is exclusive: 1 ms before 120 s the snapshot is fresh, at 120 s it is not.
  clock.clock_.advance(119'999ms);
  EXPECT_TRUE(snapshot->fresh());
  clock.clock_.advance(1ms);
  EXPECT_FALSE(snapshot->fresh());
}

TEST(RouteSnapshot, OptionalMembersFallBackOneByOne) {
  Json nineProbes = Json::array();
  // Nine valid ids, one above the limit. Such a list is dropped as a whole, not cut to eight, and
  // a single bad id drops its list too.
  for (char c = '1'; c <= '9'; ++c) nineProbes.push_back(id(c));
  Json eightProbes = nineProbes;
  eightProbes.erase(eightProbes.end() - 1);
  const struct {
    const char* what;
    Json value;
    // Held between 16 and 64, with 16 also the default: 5 gives 16, 100 gives 64, 40 stays. The
    // text "20" is not read as a number.
    int keep;
    std::size_t probes;
    bool flags;
  } cases[] = {
      {"nothing given", answer(), 16, 0, false},
      {"maxKeepRoutes 5", with(answer(), "maxKeepRoutes", 5), 16, 0, false},
      {"maxKeepRoutes 100", with(answer(), "maxKeepRoutes", 100), 64, 0, false},
      {"maxKeepRoutes 40", with(answer(), "maxKeepRoutes", 40), 40, 0, false},
      {"maxKeepRoutes \"20\"", with(answer(), "maxKeepRoutes", "20"), 16, 0, false},
      {"eight probe routes", with(answer(), "probeRoutes", eightProbes), 16, 8, false},
      {"nine probe routes", with(answer(), "probeRoutes", nineProbes), 16, 0, false},
      {"a probe id in capitals", with(answer(), "probeRoutes", Json::array({id('1'), id('A')})), 16, 0, false},
      {"flags true", with(with(answer(), "probeCountrySupported", true), "attemptHistory", true), 16, 0, true},
      {"flags as 1", with(with(answer(), "probeCountrySupported", 1), "attemptHistory", "true"), 16, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::optional<RouteSnapshot> snapshot = RouteSnapshot::decode(c.value);
    ASSERT_TRUE(snapshot);
    EXPECT_EQ(snapshot->maxKeepRoutes(), c.keep);
    EXPECT_EQ(snapshot->probeRoutes().size(), c.probes);
    EXPECT_EQ(snapshot->probeCountrySupported(), c.flags);
    EXPECT_EQ(snapshot->attemptHistory(), c.flags);
  }
}

TEST(ContainerRoute, ConfirmationFollowsTheBasis) {
  // Personal and tested routes count as confirmed unless the member is present and not true, so 1
  // refuses just as false does. A regional route stays unconfirmed even with true.
  const struct {
    const char* basis;
    Json confirmed;  // null: absent
    bool expected;
  } cases[] = {
      {"personal", nullptr, true}, {"tested", nullptr, true}, {"personal", true, true},    {"tested", false, false},
      {"personal", 1, false},      {"regional", true, false}, {"starter", nullptr, false}, {"regional", nullptr, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.basis) + " " + c.confirmed.dump());
    Json value = route(id('1'), c.basis);
    if (!c.confirmed.is_null()) value["confirmed"] = c.confirmed;
    const std::optional<ContainerRoute> decoded = ContainerRoute::decode(value);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->confirmed, c.expected);
  }
}

TEST(ContainerRoute, TechnologyAndCountryAreReadForDisplay) {
  // The country's name is given in the current language, hence English for Germany. The last line
  // of the test sets Russian again for the tests that follow.
  setCurrentLang(AppLang::en);
  Json xhttp = with(route(id('1')), "transport", "xhttp");
  xhttp["country"] = " de ";
  const std::optional<ContainerRoute> decoded = ContainerRoute::decode(xhttp);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->technology, "VLESS XHTTP");
  EXPECT_EQ(decoded->country, "DE");
  EXPECT_EQ(decoded->advancedCountry(), "Germany");

  // An unknown technology passes through unchanged. Without a code, the country is found from the
  // trimmed name, here a Russian one although the language is English.
  Json named = with(route(id('2')), "technology", "future-tech");
  named["countryName"] = "  Нидерланды ";
  const std::optional<ContainerRoute> byName = ContainerRoute::decode(named);
  ASSERT_TRUE(byName);
  EXPECT_EQ(byName->technology, "future-tech");
  EXPECT_EQ(byName->countryName, "Нидерланды");
  EXPECT_EQ(byName->country, "NL");

  const std::optional<ContainerRoute> none = ContainerRoute::decode(with(route(id('3')), "countryName", "   "));
  ASSERT_TRUE(none);
  EXPECT_EQ(none->countryName, std::nullopt);
  EXPECT_EQ(none->advancedCountry(), std::nullopt);
  setCurrentLang(AppLang::ru);
}

TEST(RouteSnapshot, TheStoredFormRestoresTheSameRoutesNeverFresh) {
  Json starter = with(route(id('2'), "starter"), "country", "FR");
  Json xhttp = with(with(route(id('1')), "transport", "xhttp"), "country", "DE");
  // Served with 600 s to live, so the 0 s after restoring can only come from the stored form.
  const std::optional<RouteSnapshot> served =
      RouteSnapshot::decode(with(answer(Json::array({xhttp, starter})), "ttlSeconds", 600));
  ASSERT_TRUE(served);
  const Json stored = served->stored(1'700'000'000'123);
  // The whole text is fixed, member order included. validUntil is written as 0, which keeps a
  // restored snapshot stale, and the technology is stored in its display form, which a second
  // decoding must leave alone.
  EXPECT_EQ(stored.dump(),
            R"({"cachedAt":1700000000123,"containerId":"c-1","revision":")" + kRevision +
                R"(","validUntil":0,"routes":[{"routeId":")" + id('1') + R"(","generation":")" + std::string(24, 'e') +
                R"(","technology":"VLESS XHTTP","countryName":null,"country":"DE","basis":"tested"},{"routeId":")" +
                id('2') + R"(","generation":")" + std::string(24, 'e') +
                R"(","technology":"VLESS","countryName":null,"country":"FR","basis":"starter"}]})");
  const std::optional<RouteSnapshot> restored = RouteSnapshot::decode(stored);
  ASSERT_TRUE(restored);
  EXPECT_EQ(restored->routes(), served->routes());
  EXPECT_EQ(restored->routes()[0].technology, "VLESS XHTTP");
  EXPECT_EQ(restored->ttl(), 0s);
  EXPECT_FALSE(restored->fresh());
  // The tested route is confirmed and the starter one is not, so each list gets one of them.
  // contains() knows both, while confirmedGenerationOf() answers just for the confirmed one.
  EXPECT_EQ(restored->confirmedRoutes().size(), 1u);
  EXPECT_EQ(restored->advancedRoutes().size(), 1u);
  EXPECT_EQ(restored->confirmedGenerationOf(id('1')), std::string(24, 'e'));
  EXPECT_EQ(restored->confirmedGenerationOf(id('2')), std::nullopt);  // not confirmed
  EXPECT_TRUE(restored->contains(id('2')));
  EXPECT_FALSE(restored->contains(id('3')));
}

}  // namespace
}  // namespace kalo::app
