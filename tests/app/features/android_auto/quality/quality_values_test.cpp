/*
 * Checks how raw input becomes small comparable values: text becomes a short digest id, a link
 * becomes an epoch text, a sign-in state becomes a session, an engine profile becomes routes and a
 * server answer becomes a catalog. Profiles are put together as text and go through
 * `QualityRoute::parse`, whose ids are built with the same `qualityId` that the first test ties to
 * known digests. Catalogs are built as Json and go through `QualityCatalog::decode`. Both readers
 * follow one pattern: a fault in the whole input refuses it, while a fault in one element only
 * drops that element.
 */
#include "app/features/android_auto/quality/quality_values.h"

#include "common/service_hosts.h"

#include <gtest/gtest.h>

#include <string>

namespace kalo::app {
namespace {

// Keeps 24 of the digest's 64 hex digits, which is 96 bits. The last check compares two escaped
// bytes with a literal, so it also needs this source to be compiled as UTF-8.
TEST(QualityId, IsTheDigestsFirst24HexDigits) {
  EXPECT_EQ(qualityId(""), "e3b0c44298fc1c149afbf4c8");  // SHA-256 of zero bytes
  EXPECT_EQ(qualityId("abc"), "ba7816bf8f01cfea414140de");
  EXPECT_EQ(qualityId("\xc3\xa9"), qualityId("é"));  // UTF-8 bytes
}

TEST(QualityLink, TheEpochLeavesTheNameOut) {
  // Empty parts keep their slashes: "other", nothing, nothing, "false". The position of a part
  // therefore still tells which one it is.
  EXPECT_EQ(QualityLink::failure().epoch(), "other///false");
  QualityLink named{QStringLiteral("Wi-Fi 2"), "wifi", "abc", "{guid}", true};
  QualityLink unnamed = named;
  unnamed.name.reset();
  EXPECT_EQ(named.epoch(), "wifi/abc/{guid}/true");
  // A link whose name becomes known or unknown must not look like a change of network, so both
  // give the same epoch.
  EXPECT_EQ(named.epoch(), unnamed.epoch());
}

TEST(QualitySession, OnlyASignedInAccountHasOne) {
  EXPECT_FALSE(QualitySession::of(AuthUnauthenticated{}));
  const auto session =
      QualitySession::of(AuthAuthenticated(LoginMethod::email, Account{42, "a@b.c", true, false}, "access", "refresh"));
  ASSERT_TRUE(session);
  EXPECT_EQ(session->accountId, 42);
  EXPECT_EQ(session->accessToken, "access");
}

// Puts the text between the brackets as it stands, so a caller with several outbounds brings the
// commas.
std::string profileOf(const std::string& outbounds) { return R"({"outbounds":[)" + outbounds + "]}"; }

// `servers` and `stream` are raw JSON and `tag` is not escaped, so a tag must hold no quote or
// backslash. Working with text keeps literals such as 443.0 and 1E400 exactly as written until the
// parser meets them.
std::string vless(const std::string& tag, const std::string& servers, const std::string& stream = "") {
  return R"({"tag":")" + tag + R"(","protocol":"vless","settings":{"vnext":)" + servers + "}" +
         (stream.empty() ? "" : R"(,"streamSettings":)" + stream) + "}";
}

// The profile is itself a text of several lines. Dumping it as a JSON string escapes its line
// breaks and quotes, which would otherwise break the outer JSON.
std::string awg(const std::string& profile) {
  return R"({"tag":"w","protocol":"kaloawg","settings":{"profile":)" + nlohmann::json(profile).dump() + "}}";
}

TEST(QualityRoute, ReadsOneRoutePerMeasurableOutbound) {
  const std::string one = R"([{"address":"Srv.Example","port":443}])";
  // An empty `tags` list means the outbound is passed over without an error. Two rows go together:
  // 1E400 as the port drops the route, but 1E400 in the unread "level" does not, although
  // nlohmann's default parse refuses such a number for the whole document. Ports run from 1 to
  // 65535 and must be whole numbers, so 443.0 and "443" both fail.
  const struct {
    const char* what;
    std::string profile;
    // Runs parallel to `techs`: the same index in both describes one route.
    std::vector<std::string> tags;  // of the routes, in order
    std::vector<std::string> techs;
  } cases[] = {
      {"vless with one server", profileOf(vless("v", one)), {"v"}, {"vless"}},
      {"vless with two servers",
       profileOf(vless("v", R"([{"address":"a","port":1},{"address":"b","port":2}])")),
       {},
       {}},
      {"vless with no server", profileOf(vless("v", "[]")), {}, {}},
      {"hysteria is hysteria2",
       profileOf(R"({"tag":"h","protocol":"hysteria","settings":{"address":"h.example","port":8443}})"),
       {"h"},
       {"hysteria2"}},
      {"hysteria2 as a protocol is nothing",
       profileOf(R"({"tag":"h","protocol":"hysteria2","settings":{"address":"h.example","port":8443}})"),
       {},
       {}},
      {"shadowsocks",
       profileOf(
           R"({"tag":"s","protocol":"shadowsocks","settings":{"servers":[{"address":"s.example","port":8388}]}})"),
       {"s"},
       {"shadowsocks"}},
      {"a last- tag is never measured", profileOf(vless("last-v", one)), {}, {}},
      {"an empty tag", profileOf(vless("", one)), {}, {}},
      {"port 0", profileOf(vless("v", R"([{"address":"a","port":0}])")), {}, {}},
      {"port 65536", profileOf(vless("v", R"([{"address":"a","port":65536}])")), {}, {}},
      {"port as a float", profileOf(vless("v", R"([{"address":"a","port":443.0}])")), {}, {}},
      {"port as text", profileOf(vless("v", R"([{"address":"a","port":"443"}])")), {}, {}},
      {"port beyond a double", profileOf(vless("v", R"([{"address":"a","port":1E400}])")), {}, {}},
      {"a number beyond a double not read",
       profileOf(vless("v", R"([{"address":"a","port":443,"level":1E400}])")),
       {"v"},
       {"vless"}},
      {"empty host", profileOf(vless("v", R"([{"address":"","port":443}])")), {}, {}},
      {"settings not an object", profileOf(R"({"tag":"v","protocol":"vless","settings":[]})"), {}, {}},
      {"two outbounds differing only in tags",
       profileOf(vless("first", one) + "," + vless("second", one)),
       {"first"},
       {"vless"}},
      {"another network is another route",
       profileOf(vless("tcp", one) + "," + vless("ws", one, R"({"network":"WS"})")),
       {"tcp", "ws"},
       {"vless", "vless"}},
      {"an awg31 endpoint in lower case with blanks",
       profileOf(awg("[Interface]\nendpoint =  [2001:DB8::1]:51820 \n")),
       {"w"},
       {"awg31"}},
      {"an awg31 endpoint line with CR LF", profileOf(awg("Endpoint=1.2.3.4:51820\r\nMTU=1280\r\n")), {"w"}, {"awg31"}},
      {"an awg31 endpoint line after a bare CR",
       profileOf(awg("[Interface]\rEndpoint = 1.2.3.4:51820\rMTU=1280")),
       {"w"},
       {"awg31"}},
      {"an awg31 endpoint line after a line separator",
       profileOf(awg("[Peer]\u2028Endpoint = 1.2.3.4:51820")),
       {"w"},
       {"awg31"}},
      {"no-break spaces around the equals sign",
       profileOf(awg("Endpoint\u00a0=\u00a01.2.3.4:51820")),
       {"w"},
       {"awg31"}},
      {"an endpoint inside a line", profileOf(awg("# Endpoint = 1.2.3.4:51820")), {}, {}},
      {"a port of full-width digits", profileOf(awg("Endpoint = 1.2.3.4:\uff15\uff11\uff18")), {}, {}},
      {"an awg31 port too long for any integer", profileOf(awg("Endpoint = 1.2.3.4:99999999999999999999999")), {}, {}},
      {"an awg31 port above 65535", profileOf(awg("Endpoint = 1.2.3.4:70000")), {}, {}},
      {"an awg31 endpoint without a port", profileOf(awg("Endpoint = 1.2.3.4")), {}, {}},
      {"an awg31 host with a colon outside brackets", profileOf(awg("Endpoint = 2001:db8::1:51820")), {}, {}},
      {"an awg31 profile that is not text",
       profileOf(R"({"tag":"w","protocol":"kaloawg","settings":{"profile":5}})"),
       {},
       {}},
      {"outbounds not a list", R"({"outbounds":{}})", {}, {}},
      {"non-object outbounds skipped", profileOf("5, null, " + vless("v", one)), {"v"}, {"vless"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> tags, techs;
    for (const QualityRoute& route : QualityRoute::parse(c.profile)) {
      tags.push_back(route.tag);
      techs.push_back(route.tech);
    }
    // Comparing whole lists checks count and order too, so a duplicate that was kept would fail
    // here.
    EXPECT_EQ(tags, c.tags);
    EXPECT_EQ(techs, c.techs);
  }
}

TEST(QualityRoute, ItsIdsComeFromTheLowerCasedBareHost) {
  const auto vlessRoutes =
      QualityRoute::parse(profileOf(vless("v", R"([{"address":"Srv.Example","port":443}])", R"({"network":"XHTTP"})")));
  ASSERT_EQ(vlessRoutes.size(), 1u);
  // The hashed text is tech, host, port and network joined by bars. Host and network are
  // lower-cased first, so "Srv.Example" and "XHTTP" give the same id as their small-letter forms.
  EXPECT_EQ(vlessRoutes[0].id, qualityId("vless|srv.example|443|xhttp"));
  // The host id covers the host alone, so routes to one server share it whatever their port or
  // protocol.
  EXPECT_EQ(vlessRoutes[0].hostId, qualityId("srv.example"));

  const auto awgRoutes = QualityRoute::parse(profileOf(awg("endpoint = [2001:DB8::1]:51820")));
  ASSERT_EQ(awgRoutes.size(), 1u);
  // The brackets around the IPv6 address are gone before hashing. An awg31 route has no network,
  // yet its bar stays at the end.
  EXPECT_EQ(awgRoutes[0].id, qualityId("awg31|2001:db8::1|51820|"));
  EXPECT_EQ(awgRoutes[0].hostId, qualityId("2001:db8::1"));
}

TEST(QualityRoute, AProfileThatIsNoObjectFails) {
  // "[]", "5" and "null" are valid JSON but no objects, so they fail just like the broken texts.
  // An object without outbounds is fine and has no routes.
  for (const char* text : {"", "{", "[]", "5", "null"}) {
    SCOPED_TRACE(text);
    EXPECT_THROW(QualityRoute::parse(text), std::invalid_argument);
  }
  EXPECT_TRUE(QualityRoute::parse("{}").empty());
}

// The lengths matter: a ticket one character shorter is refused below, and so is a network id in
// capitals.
const std::string kTicket(32, 'T');
const std::string kNetwork(32, 'a');
// Hosts are built from the app's own domain list, which needs at least two entries for these
// tests.
const std::string kDomain(hosts::kQualityDomains[0]);
const std::string kOtherDomain(hosts::kQualityDomains[1]);
const std::string kHostId(24, 'b');

Json node(const std::string& id, const std::string& host, Json routes = Json::array()) {
  return Json{{"id", id}, {"host", host}, {"routes", std::move(routes)}};
}
// Null hints leave the key out of the body altogether, so most catalogs here are decoded without
// one.
Json catalogOf(Json nodes, Json hints = nullptr) {
  Json body{{"ticket", kTicket}, {"network", kNetwork}, {"nodes", std::move(nodes)}};
  if (!hints.is_null()) body["hints"] = std::move(hints);
  return body;
}

TEST(QualityCatalog, RefusesAWholeCatalogOnlyForItsOwnFaults) {
  // Builds one node more than the limit and then drops the last for the list of exactly 512, so
  // the two cases differ in nothing else.
  Json many = Json::array();
  for (int i = 0; i < 513; ++i) many.push_back(node("n" + std::to_string(i), "n.a." + kDomain));
  Json most = many;
  most.erase(most.end() - 1);
  Json badTicket = catalogOf(Json::array({node("n", "a." + kDomain)}));
  badTicket["ticket"] = std::string(31, 'T');
  Json badNetwork = catalogOf(Json::array({node("n", "a." + kDomain)}));
  badNetwork["network"] = std::string(32, 'A');
  // In "bad nodes skipped" only "a" and "j" stay. The others have a capital in the id or host, the
  // bare domain with no label before it, the domain not at the end, "evil-" glued to it without a
  // dot, a label of 64 characters where 63 is the limit, an id of 41 characters, no routes key, or
  // are no object. If no node is left, the catalog as a whole is refused.
  const struct {
    const char* what;
    Json body;
    std::optional<std::size_t> nodes;  // none: no catalog
  } cases[] = {
      {"512 nodes", catalogOf(most), 512},
      {"513 nodes", catalogOf(many), std::nullopt},
      {"a ticket of 31", badTicket, std::nullopt},
      {"a network in capitals", badNetwork, std::nullopt},
      {"no node kept", catalogOf(Json::array({node("n", "a.other.example")})), std::nullopt},
      {"nodes not a list", catalogOf(Json::object()), std::nullopt},
      {"not an object", Json::array(), std::nullopt},
      {"both domains", catalogOf(Json::array({node("a", "x." + kDomain), node("b", "y.z." + kOtherDomain)})), 2},
      {"bad nodes skipped",
       catalogOf(Json::array({node("a", "x." + kDomain), node("B", "x." + kDomain), node("c", "X." + kDomain),
                              node("d", kDomain), node("e", "x." + kDomain + ".evil.example"),
                              node("f", "x.evil-" + kDomain), node("g", std::string(64, 'l') + "." + kDomain),
                              node(std::string(41, 'h'), "x." + kDomain), Json{{"id", "i"}, {"host", "x." + kDomain}},
                              5, node("j", std::string(63, 'l') + "." + kDomain)})),
       2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::optional<QualityCatalog> catalog = QualityCatalog::decode(c.body);
    // Stops the test on a mismatch, so `*c.nodes` below is read only when it is set.
    ASSERT_EQ(catalog.has_value(), c.nodes.has_value());
    if (catalog) {
      EXPECT_EQ(catalog->nodes.size(), *c.nodes);
    }
  }
}

TEST(QualityCatalog, KeepsValidRouteIdsOnceAndTheFirst64Hints) {
  Json hints = Json::array();
  for (int i = 0; i < 70; ++i) {
    hints.push_back(Json{{"node", "n" + std::to_string(i)}, {"tech", "vless"}});
    // The text goes in between n3 and n4. It must not use up one of the 64 places: n63 is still
    // the last hint kept.
    if (i == 3) hints.push_back("not an object");
  }
  hints[0] = Json{{"node", "n0"}};  // a missing tech reads "null"
  // Only n1 is a node of this catalog, yet hints for the other names are kept, so hints are not
  // matched against the nodes.
  const std::optional<QualityCatalog> catalog = QualityCatalog::decode(catalogOf(
      Json::array(
          {node("n1", "a." + kDomain,
                Json::array({kHostId, std::string(24, 'B'), 7, kHostId, std::string(23, 'c'), std::string(24, 'd')}))}),
      hints));
  ASSERT_TRUE(catalog);
  EXPECT_EQ(catalog->ticket, kTicket);
  EXPECT_EQ(catalog->network, kNetwork);
  ASSERT_EQ(catalog->nodes.size(), 1u);
  // Of six entries two stay: the capitals, the number and the id of 23 characters are dropped, and
  // the repeated id counts once, at its first place.
  EXPECT_EQ(catalog->nodes[0].routes, (std::vector<std::string>{kHostId, std::string(24, 'd')}));
  ASSERT_EQ(catalog->hints.size(), 64u);
  EXPECT_EQ(catalog->hints[0], "n0/null");
  EXPECT_EQ(catalog->hints[4], "n4/vless");  // the text in between was passed over
  EXPECT_EQ(catalog->hints[63], "n63/vless");

  // A node whose routes are all dropped is kept; hints that are no list are none.
  const auto empty = QualityCatalog::decode(catalogOf(Json::array({node("n", "a." + kDomain, Json::array({1}))}), "x"));
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->nodes[0].routes.empty());
  EXPECT_TRUE(empty->hints.empty());
}

}  // namespace
}  // namespace kalo::app
