/*
 * Pins down which tunnel entries and entry documents are accepted, how long a document lasts, and
 * the exact core configuration built from entries. Most cases take a valid entry or document,
 * change one thing and look at whether tunnelEntriesFrom() returns a value, so a refusal is tied
 * to that one change. The other tests compare a JSON round trip, a table of lifetimes and a
 * complete configuration text. The tests share only constants and builders, so they can run in any
 * order.
 */
#include "app/core/api/tunnel_entry.h"

#include "app/core/api/api_hosts.h"

#include <gtest/gtest.h>

#include <string>

namespace kalo::app {
namespace {

// 43 characters, the one length the rules take. The cases for 42 and 44 characters are cut from it
// or add to it, so a new value has to keep this length.
const std::string kKey = "Qm7TzKp2VwLr9NcYbF4hXs8GdJ1eUo3RaHi6tMqZyWv";
const std::string kUser = "3d0c1f2a-6e5b-4a17-8c93-5f2e0b7d1c64";

// The base that each case alters. It has to pass every rule itself, or a refusal would prove
// nothing about the changed field.
Json validEntry(const std::string& name = "e1") {
  return Json{{"name", name}, {"host", "192.0.2.7"}, {"port", 2053}, {"sni", "a.example"},
              {"pbk", kKey},  {"sid", "c4a92b61"},   {"uuid", kUser}};
}

// Takes any value for `entries`, so that tests can also wrap an empty list or one that is too
// long.
Json documentOf(Json entries) { return Json{{"v", 1}, {"entries", std::move(entries)}}; }

TEST(TunnelEntries, TheBuiltInEntriesPassTheirOwnRules) {
  const std::vector<TunnelEntry>& entries = builtInTunnelEntries();
  ASSERT_EQ(entries.size(), 3u);
  // The order counts: the tunnel's own tests address these entries by index.
  EXPECT_EQ(entries[0].name, "msk1");
  EXPECT_EQ(entries[1].name, "pol2");
  EXPECT_EQ(entries[2].name, "ams1");
  for (const TunnelEntry& entry : entries) {
    SCOPED_TRACE(entry.name.toStdString());
    // Sends each built-in entry through the parser used for documents. An entry that broke a field
    // rule would come back empty and differ from the original.
    EXPECT_EQ(TunnelEntry::fromJson(entry.toJson()), entry);
  }
}

TEST(TunnelEntries, AnEntryKeepsItsKeysInOrder) {
  const std::optional<TunnelEntry> entry = TunnelEntry::fromJson(validEntry());
  ASSERT_TRUE(entry);
  // Compared as text, because comparing parsed objects might not notice a changed key order.
  EXPECT_EQ(entry->toJson().dump(), R"({"name":"e1","host":"192.0.2.7","port":2053,"sni":"a.example","pbk":")" + kKey +
                                        R"(","sid":"c4a92b61","uuid":")" + kUser + R"("})");
}

// One field changed from a valid entry, and whether the document takes it.
struct EntryCase {
  const char* what;
  const char* key;
  // A JSON value and not a string, so that a case can also give a field the wrong type.
  Json value;
  bool taken;
};

TEST(TunnelEntries, EachFieldRuleRefusesTheWholeDocument) {
  // Limits come in pairs, one just inside and one just outside: ports 1 and 65535 against 0 and
  // 65536, a name of 16 characters against 17, a sid of 16 hex digits against 18. The rows with a
  // line end catch a pattern whose end anchor also matches before a final newline.
  const EntryCase cases[] = {
      {"empty sid", "sid", "", true},
      {"eight sid pairs", "sid", "0123456789abcdef", true},
      {"IPv6 host", "host", "2001:db8::5", true},
      {"port 1", "port", 1, true},
      {"port 65535", "port", 65535, true},
      {"sixteen-character name", "name", "abcdefghij-12345", true},
      {"loopback host", "host", "127.0.0.1", false},
      {"other loopback host", "host", "127.1.2.3", false},
      {"IPv6 loopback", "host", "::1", false},
      {"IPv4 loopback written in IPv6", "host", "::ffff:127.0.0.1", false},
      {"unspecified host", "host", "0.0.0.0", false},
      {"unspecified IPv6 host", "host", "::", false},
      {"link-local host", "host", "169.254.10.1", false},
      {"IPv6 link-local host", "host", "fe80::1", false},
      {"host name", "host", "server.example", false},
      {"address with a port", "host", "192.0.2.7:443", false},
      {"port 0", "port", 0, false},
      {"port 65536", "port", 65536, false},
      {"port as a float", "port", 2053.0, false},
      {"port as text", "port", "2053", false},
      {"sni without a dot", "sni", "localhost", false},
      {"sni in capitals", "sni", "A.example", false},
      {"sni with a line end", "sni", "a.example\n", false},
      {"pbk of 42 characters", "pbk", kKey.substr(0, 42), false},
      {"pbk of 44 characters", "pbk", kKey + "A", false},
      {"pbk with a plus", "pbk", "+" + kKey.substr(1), false},
      {"sid of odd length", "sid", "c4a", false},
      {"sid in capitals", "sid", "C4A92B61", false},
      {"sid of nine pairs", "sid", "0123456789abcdef01", false},
      {"uuid in capitals", "uuid", "3D0C1F2A-6E5B-4A17-8C93-5F2E0B7D1C64", false},
      {"uuid with a line end", "uuid", kUser + "\n", false},
      {"name in capitals", "name", "MSK1", false},
      {"name of 17 characters", "name", "abcdefghij-123456", false},
      {"empty name", "name", "", false},
      {"name as a number", "name", 5, false},
  };
  for (const EntryCase& c : cases) {
    SCOPED_TRACE(c.what);
    Json entry = validEntry();
    entry[c.key] = c.value;
    // The altered entry is the only one in the document. The test asks for no value at all, which
    // is different from an empty list.
    EXPECT_EQ(tunnelEntriesFrom(documentOf(Json::array({entry}))).has_value(), c.taken);
  }
  // A missing sid is refused although an empty one is taken, so the parser has to tell the two
  // apart.
  Json missing = validEntry();
  missing.erase("sid");
  EXPECT_FALSE(tunnelEntriesFrom(documentOf(Json::array({missing}))));
}

TEST(TunnelEntries, TheDocumentRules) {
  Json nine = Json::array();
  // The names e0 to e8 all differ, so the number of entries is the only reason to refuse this
  // list.
  for (int i = 0; i < 9; ++i) nine.push_back(validEntry("e" + std::to_string(i)));
  Json eight = nine;
  eight.erase(eight.end() - 1);
  Json withOthers = documentOf(Json::array({validEntry()}));
  // Keys the entry parser has no use for must not make it refuse the document, so that fields can
  // be added later.
  withOthers["ttl"] = 3600;
  withOthers["note"] = "kept";
  // The version is compared as a number, so 1.0 passes and the text "1" does not. Two entries of
  // one name are refused; the configuration builds its tags from names, and those would collide.
  const struct {
    const char* what;
    Json document;
    bool taken;
  } cases[] = {
      {"one entry", documentOf(Json::array({validEntry()})), true},
      {"eight entries", documentOf(eight), true},
      {"other keys", withOthers, true},
      {"v as 1.0", Json{{"v", 1.0}, {"entries", Json::array({validEntry()})}}, true},
      {"v 2", Json{{"v", 2}, {"entries", Json::array({validEntry()})}}, false},
      {"v as text", Json{{"v", "1"}, {"entries", Json::array({validEntry()})}}, false},
      {"no v", Json{{"entries", Json::array({validEntry()})}}, false},
      {"no entries", Json{{"v", 1}}, false},
      {"empty entries", documentOf(Json::array()), false},
      {"nine entries", documentOf(nine), false},
      {"two entries of one name", documentOf(Json::array({validEntry("x"), validEntry("x")})), false},
      {"one bad entry among good ones", documentOf(Json::array({validEntry("a"), Json::object()})), false},
      {"entries as an object", Json{{"v", 1}, {"entries", validEntry()}}, false},
      {"a list", Json::array({documentOf(Json::array({validEntry()}))}), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(tunnelEntriesFrom(c.document).has_value(), c.taken);
  }
  // Names in reverse alphabetical order, so that a parser which sorted them would be noticed.
  const auto entries = tunnelEntriesFrom(documentOf(Json::array({validEntry("b"), validEntry("a")})));
  ASSERT_TRUE(entries);
  EXPECT_EQ((*entries)[0].name, "b");  // document order
  EXPECT_EQ((*entries)[1].name, "a");
}

TEST(TunnelEntries, ADocumentLifetimeIsClamped) {
  // Whole numbers are held between 3600 and 604800: 60 and -5 become 3600, and 10000000 becomes
  // 604800. Any other type gives the default of 86400, even 7200.0, whose value would be in range.
  const struct {
    Json ttl;
    std::int64_t seconds;
  } cases[] = {{60, 3600}, {3600, 3600},    {7200, 7200},    {604800, 604800}, {10000000, 604800},
               {-5, 3600}, {7200.0, 86400}, {"7200", 86400}, {nullptr, 86400}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ttl.dump());
    // Takes a pointer so that an absent ttl can be told from a present one. A JSON null is still a
    // present value, and it gives the same default as the null pointer below.
    EXPECT_EQ(tunnelDocumentLifetime(&c.ttl), c.seconds);
  }
  EXPECT_EQ(tunnelDocumentLifetime(nullptr), 86400);
}

TEST(TunnelEntries, TheCoreConfigurationForTwoEntries) {
  // The initialiser follows the order of the struct's fields, with the port last, and not the
  // order of the JSON keys. This entry has an empty sid and an IPv4 host; the second has a sid and
  // an IPv6 host.
  TunnelEntry first{"a1", "192.0.2.1", "a.example.com", QString::fromStdString(kKey), "", QString::fromStdString(kUser),
                    443};
  TunnelEntry second{"b-2",       "2001:db8::5",
                     "b.example", "Hy3nDk8QwPz1LcVb7RfMs2TgXj9YeKu4NoA6iWq5ZtE",
                     "7d3e5c08",  QString::fromStdString(kUser),
                     2053};
  const std::string api = apiHost().toStdString();
  const std::string download = downloadHost().toStdString();
  // The prefix asks for a match of the complete host name, so subdomains of the two hosts do not
  // match.
  const std::string domains = R"(["full:)" + api + R"(","full:)" + download + R"("])";
  // The whole text is compared, so key order and spacing count too. Each inbound may reach only
  // its own outbound, and only for the two hosts on port 443; the last rule drops whatever else
  // comes in. Rules are tried in order, so the drop rule has to stay behind the others.
  const std::string expected =
      R"({"log":{"loglevel":"none"},"inbounds":[)"
      R"({"tag":"in-a1","listen":"127.0.0.1","port":41001,"protocol":"http","settings":{}},)"
      R"({"tag":"in-b-2","listen":"127.0.0.1","port":41002,"protocol":"http","settings":{}}],)"
      R"("outbounds":[)"
      R"({"tag":"out-a1","protocol":"vless","settings":{"vnext":[{"address":"192.0.2.1","port":443,"users":[{"id":")" +
      kUser +
      R"(","encryption":"none","flow":"xtls-rprx-vision"}]}]},)"
      R"("streamSettings":{"network":"tcp","security":"reality","realitySettings":{"serverName":"a.example.com",)"
      R"("fingerprint":"chrome","publicKey":")" +
      kKey +
      R"(","shortId":""}}},)"
      R"({"tag":"out-b-2","protocol":"vless","settings":{"vnext":[{"address":"2001:db8::5","port":2053,"users":[{"id":")" +
      kUser +
      R"(","encryption":"none","flow":"xtls-rprx-vision"}]}]},)"
      R"("streamSettings":{"network":"tcp","security":"reality","realitySettings":{"serverName":"b.example",)"
      R"("fingerprint":"chrome","publicKey":"Hy3nDk8QwPz1LcVb7RfMs2TgXj9YeKu4NoA6iWq5ZtE","shortId":"7d3e5c08"}}},)"
      R"({"tag":"drop","protocol":"blackhole"}],)"
      R"("routing":{"domainStrategy":"AsIs","rules":[)"
      R"({"type":"field","inboundTag":["in-a1"],"domain":)" +
      domains +
      R"(,"port":"443","outboundTag":"out-a1"},)"
      R"({"type":"field","inboundTag":["in-b-2"],"domain":)" +
      domains +
      R"(,"port":"443","outboundTag":"out-b-2"},)"
      R"({"type":"field","inboundTag":["in-a1","in-b-2"],"outboundTag":"drop"}]}})";
  // Ports go with entries by position: a1 listens on 41001 and b-2 on 41002.
  EXPECT_EQ(serviceTunnelConfig({first, second}, {41001, 41002}), expected);
}

}  // namespace
}  // namespace kalo::app
