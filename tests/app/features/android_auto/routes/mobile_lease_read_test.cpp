// Reading and checking the offline lease: which leases give a profile, what
// the profile is, and every layer of the stored text, in virtual time over a
// secure store in memory.
#include "app/features/android_auto/routes/mobile_lease.h"

#include "tests/app/features/android_auto/routes/lease_fixture.h"
#include "tests/app/support/virtual_requests.h"

#include <gtest/gtest.h>

namespace kalo::app {
namespace {

using namespace std::chrono_literals;
using namespace testing;
using testing_support::MemorySecureStore;

// The keys come out in the order the object iterates them. MetaKeepsItsPlaceOrIsAppended compares
// that order, so it relies on Json keeping members as inserted: a container that sorts would give
// "meta", "outbounds", "routing" whatever the section looked like.
std::vector<std::string> keysOf(const Json& object) {
  std::vector<std::string> out;
  for (const auto& [key, value] : object.items()) out.push_back(key);
  return out;
}

// Calls select() directly with the time passed in, so neither store nor clock takes part. Each
// case bends one property of a good lease, and the limits come in pairs one second apart: 60 s
// ahead passes and 61 s fails, a lifetime of 86,400 s passes and 86,401 s fails.
TEST(MobileLeaseSelect, OnlyAValidLeaseOfThisDeviceGivesTheSectionOfTheNetworksCountry) {
  const std::int64_t now = kNowSeconds;
  const struct {
    const char* what;
    // Empty for a case that leaves the lease as it is. The loop tests for that first, because
    // calling an empty std::function throws.
    std::function<void(Json&)> change;
    // No country and an empty country are separate inputs, and both have to lead to the domestic
    // section.
    std::optional<QString> country;
    std::optional<std::string> section;  // none: no profile
  } cases[] = {
      {"no country", {}, std::nullopt, "domestic"},
      {"RU", {}, "RU", "domestic"},
      {"an empty country", {}, "", "domestic"},
      {"DE", {}, "DE", "ordinary"},
      {"issued 60 s ahead", [&](Json& l) { l["issuedAt"] = now + 60; }, std::nullopt, "domestic"},
      {"issued 61 s ahead", [&](Json& l) { l["issuedAt"] = now + 61; }, std::nullopt, std::nullopt},
      {"expiring now", [&](Json& l) { l["expiresAt"] = now; }, std::nullopt, std::nullopt},
      {"expired", [&](Json& l) { l["expiresAt"] = now - 1; }, std::nullopt, std::nullopt},
      {"a lifetime of 86400 s",
       [&](Json& l) {
         // Issued 400 s ago, the lease still has 86,000 s to run, so both times are good on their
         // own and the case turns on the lifetime alone.
         l["issuedAt"] = now - 400;
         l["expiresAt"] = now - 400 + 86'400;
       },
       std::nullopt, "domestic"},
      {"a lifetime of 86401 s",
       [&](Json& l) {
         // Expiry is still 86,001 s away. What refuses this lease is its lifetime, one second over
         // the limit, and not its age.
         l["issuedAt"] = now - 400;
         l["expiresAt"] = now - 400 + 86'401;
       },
       std::nullopt, std::nullopt},
      {"expiring before it was issued",
       [&](Json& l) {
         // Each time would pass alone: 30 s ahead is within the 60 s allowed, and an expiry in 20
         // s is not yet past. The lifetime of -10 s is what has to be refused.
         l["issuedAt"] = now + 30;
         l["expiresAt"] = now + 20;
       },
       std::nullopt, std::nullopt},
      {"an issue time that is no integer", [&](Json& l) { l["issuedAt"] = 1.7e9; }, std::nullopt, std::nullopt},
      {"no expiry", [](Json& l) { l.erase("expiresAt"); }, std::nullopt, std::nullopt},
      {"the earliest issue time", [](Json& l) { l["issuedAt"] = std::numeric_limits<std::int64_t>::min(); },
       std::nullopt, std::nullopt},
      {"another account", [](Json& l) { l["account"] = 8; }, std::nullopt, std::nullopt},
      {"the account as text", [](Json& l) { l["account"] = "7"; }, std::nullopt, std::nullopt},
      {"another device", [](Json& l) { l["device"] = 32; }, std::nullopt, std::nullopt},
      {"another generation", [](Json& l) { l["generation"] = 3; }, std::nullopt, std::nullopt},
      {"no domestic section, the other usable", [](Json& l) { l.erase("domestic"); }, std::nullopt, std::nullopt},
      {"no ordinary section, the other usable", [](Json& l) { l.erase("ordinary"); }, "DE", std::nullopt},
      {"ordinary without outbounds", [](Json& l) { l["ordinary"]["outbounds"] = Json::array(); }, "DE", std::nullopt},
      {"ordinary outbounds not a list", [](Json& l) { l["ordinary"]["outbounds"] = Json::object(); }, "DE",
       std::nullopt},
      {"ordinary routing not an object", [](Json& l) { l["ordinary"]["routing"] = Json::array(); }, "DE", std::nullopt},
      {"domestic routing missing", [](Json& l) { l["domestic"].erase("routing"); }, "RU", std::nullopt},
      {"domestic unusable, ordinary chosen", [](Json& l) { l["domestic"]["outbounds"] = Json::array(); }, "DE",
       "ordinary"},
      {"a section that is a list", [](Json& l) { l["domestic"] = Json::array({1}); }, std::nullopt, std::nullopt},
      {"a list", [](Json& l) { l = Json::array({l}); }, std::nullopt, std::nullopt},
  };
  // The case with the earliest issue time is there for the arithmetic: the smallest 64-bit value
  // subtracted from any expiry of zero or more does not fit a signed 64-bit integer, so a plain
  // expiresAt - issuedAt would overflow.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Built anew for each case, so one change cannot leak into the next.
    Json lease = leaseOf(now);
    if (c.change) c.change(lease);
    EXPECT_EQ(sectionOf(MobileLease::select(lease, withDevice(), c.country, now)), c.section);
  }
}

TEST(MobileLeaseSelect, TheProfileIsTheSectionMarkedAsALeaseAndRecheckedEvery120s) {
  const std::optional<AutoProfile> profile = MobileLease::select(leaseOf(), withDevice(), "DE", kNowSeconds);
  ASSERT_TRUE(profile);
  // The expected text is the fixture's own section plus the mark. It is compared as dumped text,
  // so the order of the members counts as well as their values.
  Json expected = section("ordinary");
  expected["meta"]["kaloMobileLease"] = "ordinary";
  EXPECT_EQ(profile->profile(), expected.dump());
  EXPECT_EQ(profile->updateInterval(), 120s);
  // The fixture's lease runs for 3,600 s from kNowSeconds, and the profile takes over that time
  // unchanged.
  EXPECT_EQ(profile->expiresAt(), kNowSeconds + 3'600);
  EXPECT_EQ(profile->meta().revision, hex('b'));
  EXPECT_EQ(profile->meta().routes.size(), 3u);  // the tags whose entry is an object
  EXPECT_EQ(profile->meta().routes.at("r1").technology, QStringLiteral("VLESS"));
  // A lease has no container behind it, so the source, ticket, route and hints stay empty. Code
  // that takes a profile has to cope with their absence.
  EXPECT_FALSE(profile->source());
  EXPECT_FALSE(profile->containerTicket());
  EXPECT_FALSE(profile->preferredRoute());
  EXPECT_TRUE(profile->loadHints().empty());
  EXPECT_TRUE(profile->loadProbeHints().empty());
}

TEST(MobileLeaseSelect, MetaKeepsItsPlaceOrIsAppended) {
  // One outbound is enough, but an empty list would make the section unusable and no profile would
  // come back.
  const Json outbounds = Json::array({Json{{"tag", "r1"}}});
  const struct {
    const char* what;
    Json section;
    // The expected order of the top-level keys. An existing meta stays where it was, even when its
    // value is replaced for not being an object, and a missing one goes to the end.
    std::vector<std::string> keys;
    Json meta;
  } cases[] = {
      {"meta in the middle",
       Json{{"outbounds", outbounds}, {"meta", Json{{"a", 1}}}, {"routing", Json::object()}},
       {"outbounds", "meta", "routing"},
       Json{{"a", 1}, {"kaloMobileLease", "domestic"}}},
      {"no meta",
       Json{{"outbounds", outbounds}, {"routing", Json::object()}},
       {"outbounds", "routing", "meta"},
       Json{{"kaloMobileLease", "domestic"}}},
      {"meta that is no object",
       Json{{"meta", "x"}, {"outbounds", outbounds}, {"routing", Json::object()}},
       {"meta", "outbounds", "routing"},
       Json{{"kaloMobileLease", "domestic"}}},
      {"a mark of its own",
       Json{{"outbounds", outbounds}, {"routing", Json::object()}, {"meta", Json{{"kaloMobileLease", "x"}, {"b", 2}}}},
       {"outbounds", "routing", "meta"},
       Json{{"kaloMobileLease", "domestic"}, {"b", 2}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Json lease = leaseOf();
    // Without a country the domestic section is chosen, which is why each expected mark reads
    // "domestic".
    lease["domestic"] = c.section;
    const std::optional<AutoProfile> profile = MobileLease::select(lease, withDevice(), std::nullopt, kNowSeconds);
    ASSERT_TRUE(profile);
    const Json decoded = Json::parse(profile->profile());
    EXPECT_EQ(keysOf(decoded), c.keys);
    // The mark overwrites a value already under its name, while other members such as "b" survive.
    EXPECT_EQ(decoded["meta"], c.meta);
  }
}

// The key is built from the device identity, so a session without one has no key to look under,
// and select() refuses even a lease that is otherwise good.
TEST(MobileLeaseSelect, ASessionWithoutADeviceIdentityHasNoLease) {
  EXPECT_FALSE(MobileLease::select(leaseOf(), signedIn(), std::nullopt, kNowSeconds));
  EXPECT_FALSE(MobileLease::key(signedIn()));
  EXPECT_EQ(MobileLease::key(withDevice()), kLeaseKey);
}

class MobileLeaseRead : public LeaseFixture {};

TEST_F(MobileLeaseRead, ACellularNetworkReadsTheLeaseOfThisDevice) {
  const std::optional<AutoProfile> profile = read("cellular", "DE");
  EXPECT_EQ(sectionOf(profile), "ordinary");
  // One call makes one store access. The tests below use this count to tell a refusal made before
  // the store is touched from one made after.
  EXPECT_EQ(secure_.reads(), 1);
  // Another device generation has a key of its own.
  EXPECT_FALSE(
      QCoro::waitFor(MobileLease::read(signedIn(kAccount, deviceToken(kAccount, 31, 3)), "cellular", std::nullopt)));
}

// The transport, the stored block and the denied set are all checked before the store is read,
// which the read count of zero proves. Each of the two blocks is enough by itself.
TEST_F(MobileLeaseRead, NothingIsReadOffCellularOrWhenTheLeaseIsForbidden) {
  for (const char* transport : {"wifi", "ethernet", "other", ""}) {
    SCOPED_TRACE(transport);
    EXPECT_FALSE(read(transport));
  }
  EXPECT_EQ(secure_.reads(), 0);

  Preferences::open(dir_.path())->set(std::string(kLeaseKey) + "_blocked", true);
  EXPECT_FALSE(read());
  Preferences::open(dir_.path())->set(std::string(kLeaseKey) + "_blocked", "yes");  // only true blocks
  // The stored flag is now the text "yes", which does not block, so the refusal that follows comes
  // from the denied set alone.
  MobileLease::denied().insert(kLeaseKey);
  EXPECT_FALSE(read());
  EXPECT_EQ(secure_.reads(), 0);

  // The flag still holds "yes" here. With the denied set emptied the read succeeds, which shows
  // that a value other than true does not block.
  MobileLease::denied().clear();
  EXPECT_TRUE(read());
  Preferences::open(dir_.path())->set(std::string(kLeaseKey) + "_blocked", false);
  EXPECT_TRUE(read());
}

// The checks made before the read are not enough: a revocation can arrive while the store is still
// answering. The lease must then be dropped although its text was read in full and is valid.
TEST_F(MobileLeaseRead, ARevocationDuringTheReadGivesNothing) {
  const struct {
    const char* what;
    std::function<void()> duringRead;
  } cases[] = {
      {"the count raised", [] { ++MobileLease::revocations()[kLeaseKey]; }},
      {"the key denied", [] { MobileLease::denied().insert(kLeaseKey); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The hook fires inside the store access, after the first checks have passed and before the
    // answer is used.
    onRead_ = c.duringRead;
    EXPECT_FALSE(read());
    // Once over, the raised count is the version; a denied key stays out.
    onRead_ = {};
    // After the first case the denied set is empty and the lease is usable again, as the new read
    // starts from the raised count. After the second the key is still denied, so the read gives
    // nothing.
    EXPECT_EQ(read().has_value(), MobileLease::denied().empty());
    MobileLease::denied().clear();
  }
  // Only the first case raised the count, so it stands at 1. Denying a key does not change the
  // version.
  EXPECT_EQ(MobileLease::version(withDevice()), 1);
  // Another key's revocation does not matter.
  onRead_ = [] { ++MobileLease::revocations()["brio_mobile_lease_7_31_3"]; };
  EXPECT_TRUE(read());
}

TEST_F(MobileLeaseRead, AFailingStoreOrNoTextGivesNothing) {
  for (const MemorySecureStore::Failure failure :
       {MemorySecureStore::Failure::unreadable, MemorySecureStore::Failure::ioError}) {
    // The failure applies to one read: the read after the loop succeeds without a reset. That also
    // shows that a failed read leaves no lasting block behind.
    secure_.failReads(failure);
    EXPECT_FALSE(read());
  }
  EXPECT_TRUE(read());
  secure_.entries().clear();
  EXPECT_FALSE(read());
}

// Tries both sides of the limit in virtual time. An answer let through at 1,999 ms still gives the
// lease, while at 2,000 ms the read has already ended with nothing.
TEST_F(MobileLeaseRead, TheStoreIsWaitedForAtMostTwoSeconds) {
  for (const auto answerAfter : {1'999ms, 2'000ms}) {
    SCOPED_TRACE(answerAfter.count());
    hold_.close();
    // Shared with the coroutine, which writes to it when it ends, so the result has a home
    // whichever side finishes last.
    auto outcome = std::make_shared<std::optional<Outcome<std::optional<AutoProfile>>>>();
    QCoro::Task<> running = intoOutcome(MobileLease::read(withDevice(), "cellular", std::nullopt), outcome);
    // Stops 1 ms short of the moment under test, to show that the read has not ended early.
    clock_.clock_.advance(answerAfter - 1ms);
    EXPECT_FALSE(*outcome);
    clock_.clock_.advance(1ms);
    // Noted before the store is let go, since a result that exists now can only come from the time
    // limit.
    const bool timedOut = outcome->has_value();
    hold_.open();
    ASSERT_TRUE(runUntil([&] { return outcome->has_value(); }, 5'000));
    EXPECT_EQ(timedOut, answerAfter == 2'000ms);
    // Running out of time is an ordinary empty result and not an exception: value is set and holds
    // no profile.
    EXPECT_EQ((*outcome)->value->has_value(), answerAfter < 2'000ms);
  }
}

TEST_F(MobileLeaseRead, TheTextMustBeCanonicalStandardBase64) {
  // Padding of two characters, and the standard alphabet's own characters.
  Json lease = leaseOf();
  std::string text = leaseText(lease);
  // The padding depends on the compressed length, with "==" appearing when the length leaves a
  // remainder of 1 on division by 3. Growing the lease by one character at a time reaches such a
  // length, and the assertion after the loop catches the case where 40 tries do not.
  for (int i = 0; i < 40 && (!text.ends_with("==") || text.find_first_of("+/") == std::string::npos); ++i) {
    lease["pad"] = std::string(static_cast<std::size_t>(i), 'p');
    text = leaseText(lease);
  }
  ASSERT_TRUE(text.ends_with("==") && text.find_first_of("+/") != std::string::npos) << text;
  secure_.entries()[kLeaseKey] = text;
  ASSERT_TRUE(read());

  const std::string bytes = gzipped(lease.dump());
  // The last character before the padding with a data bit in its unused bits.
  std::string loose = text;
  // Before "==" a character carries only two data bits, so in canonical text it is A, Q, g or w.
  // The next one in the alphabet, such as B for A, sets an unused bit: a lenient decoder would
  // give the same bytes, and a strict one has to refuse.
  char& last = loose[loose.size() - 3];
  last = last == 'Z' ? 'a' : last == 'z' ? '0' : last == '9' ? '+' : static_cast<char>(last + 1);
  // Several of these texts still decode to the good lease when read leniently, so they fail only
  // if the decoder insists on the one canonical spelling.
  const struct {
    const char* what;
    std::string text;
  } cases[] = {
      {"the URL-safe alphabet", base64(bytes, QByteArray::Base64UrlEncoding)},
      {"no padding", text.substr(0, text.size() - 2)},
      {"one padding character", text.substr(0, text.size() - 1)},
      {"more padding", text + "=="},
      {"a line break", text.substr(0, 76) + "\n" + text.substr(76)},
      {"a trailing line break", text + "\n"},
      {"a space", " " + text},
      {"padding inside", text.substr(0, 8) + "=" + text.substr(9)},
      {"unused bits set", loose},
      {"a character outside the alphabet", "*" + text.substr(1)},
      {"empty", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Makes sure the case really changed the text. Without a "+" or "/" in it, for example, the
    // URL-safe form could differ in its padding alone.
    ASSERT_NE(c.text, text);
    secure_.entries()[kLeaseKey] = c.text;
    EXPECT_FALSE(read());
    // Asked of decode() directly too, so that the refusal is known to come from the text and not
    // from another check in read().
    EXPECT_FALSE(MobileLease::decode(c.text));
  }
}

TEST_F(MobileLeaseRead, TheContentMustBeOneGzipMemberOfUtf8JsonWithin8MiB) {
  const std::string json = leaseOf().dump();
  const std::string packed = gzipped(json);
  std::string badCrc = packed;
  // A gzip member ends with a four-byte checksum and a four-byte length. The sixth byte from the
  // end belongs to the checksum, so the length stays right and only the checksum is wrong.
  badCrc[badCrc.size() - 6] = static_cast<char>(badCrc[badCrc.size() - 6] ^ 0x01);
  // The byte 0xFF occurs nowhere in valid UTF-8. It is put inside a key, three letters into
  // "domestic", so the quotes and brackets around it stay balanced.
  const std::string badUtf8 = Json::parse(json).dump().insert(json.find("domestic\"") + 3, "\xff");
  // Valid JSON with the lease's own content, padded with spaces to `size`.
  const auto padded = [&](std::size_t size) { return json + std::string(size - json.size(), ' '); };
  const struct {
    const char* what;
    std::string bytes;  // stored as Base64
    bool usable;
  } cases[] = {
      {"the lease", packed, true},
      {"no gzip", json, false},
      {"a zlib stream", gzipped(json, Z_BEST_COMPRESSION, 15), false},
      {"raw deflate", gzipped(json, Z_BEST_COMPRESSION, -15), false},
      {"cut short", packed.substr(0, packed.size() - 4), false},
      {"a wrong checksum", badCrc, false},
      {"bytes after the member", packed + "junk", false},
      {"two members", packed + packed, false},
      {"not UTF-8", gzipped(badUtf8), false},
      {"two JSON values", gzipped(json + " {}"), false},
      {"JSON that is no object", gzipped("[" + json + "]"), false},
      {"exactly 8 MiB", gzipped(padded(8 * 1024 * 1024)), true},
      {"one byte over 8 MiB", gzipped(padded(8 * 1024 * 1024 + 1)), false},
      {"far over 8 MiB", gzipped(padded(64 * 1024 * 1024)), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    secure_.entries()[kLeaseKey] = base64(c.bytes);
    // Spaces shrink about a thousandfold, so even 64 MiB of content packs into well under 350,000
    // characters. The assertion keeps the two limits apart: a refusal here is about the unpacked
    // size and not the length of the text.
    ASSERT_LE(secure_.entries()[kLeaseKey].size(), MobileLease::kMaxText);
    EXPECT_EQ(read().has_value(), c.usable);
  }
}

// The grammar allows numbers of any size: one beyond a double stays as it is
// written in the profile and is no number where the lease is read.
TEST_F(MobileLeaseRead, ANumberBeyondADoubleStaysInTheProfileAndFailsWhereItIsRead) {
  Json lease = leaseOf();
  lease["domestic"]["outbounds"][0]["mtu"] = 0;
  // A double ends near 1.8E308, so 1E400 cannot be put in as a number. It is written into the
  // dumped text in place of the seven characters "mtu":0.
  std::string kept = lease.dump();
  kept.replace(kept.find(R"("mtu":0)"), 7, R"("mtu":1E400)");
  secure_.entries()[kLeaseKey] = base64(gzipped(kept));
  const std::optional<AutoProfile> profile = read();
  ASSERT_TRUE(profile);
  EXPECT_NE(profile->profile().find(R"([{"tag":"r1","protocol":"vless","mtu":1E400}])"), std::string::npos)
      << profile->profile();

  std::string term = leaseOf().dump();
  // The same number as the lease's expiry is another matter: select() needs an integer there, so
  // the whole lease is refused.
  const std::string expires = R"("expiresAt":)" + std::to_string(kNowSeconds + 3'600);
  term.replace(term.find(expires), expires.size(), R"("expiresAt":1E400)");
  secure_.entries()[kLeaseKey] = base64(gzipped(term));
  EXPECT_FALSE(read());
}

TEST_F(MobileLeaseRead, TheTextIsAtMost350000Characters) {
  // Stored gzip (level 0) grows with its content byte by byte: pad the
  // lease until its text has the length wanted.
  const auto textOfLength = [](std::size_t length) {
    Json lease = leaseOf();
    // Four characters of Base64 hold three bytes, so 350,000 characters need 262,500 bytes. The
    // search starts a little below that, leaving 200 bytes for the gzip framing and the pad
    // member, and returns the first text that is long enough.
    for (std::size_t pad = length * 3 / 4 - lease.dump().size() - 200;; ++pad) {
      lease["pad"] = std::string(pad, 'x');
      const std::string text = base64(gzipped(lease.dump(), 0));
      if (text.size() >= length) return text;
    }
  };
  const std::string longest = textOfLength(350'000);
  // 350,000 is a multiple of four, so the limit can be met exactly by a valid text.
  ASSERT_EQ(longest.size(), 350'000u);
  secure_.entries()[kLeaseKey] = longest;
  EXPECT_TRUE(read());

  const std::string over = textOfLength(350'001);
  ASSERT_EQ(over.size(), 350'004u);  // the next length Base64 has
  secure_.entries()[kLeaseKey] = over;
  EXPECT_FALSE(read());
  secure_.entries()[kLeaseKey] = longest + "A";  // 350,001 characters
  EXPECT_FALSE(read());
}

TEST_F(MobileLeaseRead, TheUsersStoreIsReadOnAWorkerThread) {
  auto store = std::make_shared<MemorySecureStore>();
  store->entries()[kLeaseKey] = leaseText(leaseOf());
  // Replaces the fixture's reader by one over a store made here, while the preferences stay in the
  // fixture's directory, so the checks before the read still work.
  MobileLease::useStores(MobileLease::readerOf(store), [this] { return Preferences::open(dir_.path()); });
  EXPECT_EQ(sectionOf(read()), "domestic");
  store->failReads(MemorySecureStore::Failure::ioError);
  EXPECT_FALSE(read());
  // Both calls reached this store, the failing one included.
  EXPECT_EQ(store->reads(), 2);
}

}  // namespace
}  // namespace kalo::app
