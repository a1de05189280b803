/*
 * Drives a token store over a secure store in memory and preferences in a temporary folder, then
 * looks at what it left in both. A session has two halves: the pair as JSON text in the secure
 * store, and a flag in the preferences that tells whether to expect it. Reads go by the flag
 * first, then the record, then the older places, and a pair found there moves into the current
 * record. Writes and clears have to keep the two halves in step, also when one of the stores
 * fails.
 */
#include "app/core/auth/secure_token_store.h"

#include "app/core/storage/preferences.h"
#include "tests/app/support/task_outcome.h"
#include "tests/support/memory_secure_store.h"

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <functional>

namespace kalo::app {
namespace {

using testing::runToEnd;
using testing::thrownAs;
using testing_support::MemorySecureStore;

// The write test compares the stored text with this one exactly, so the key order and the missing
// spaces are part of the check.
const std::string kPair = R"({"a":"acc","r":"ref"})";
const StoredTokens kTokens{"acc", "ref"};
// Differs from kPair in both tokens, so the pair a read returns shows which place it came from.
const std::string kLegacyText = R"({"a":"old-a","r":"old-r"})";
const StoredTokens kLegacyTokens{"old-a", "old-r"};

std::string base64(const std::string& bytes) { return QByteArray::fromStdString(bytes).toBase64().toStdString(); }

// A token store over a secure store in memory and preferences in a folder
// of its own.
struct StoreParts {
  // The store's callback holds this object's address, so the parts must stay where they were
  // built. It returns the preferences opened here, so the store and the test share one instance.
  StoreParts()
      : secure_(std::make_shared<MemorySecureStore>()),
        preferences_(Preferences::open(folder_.path())),
        store_(secure_, [this] { return preferences_; }) {}

  // Keeps a missing flag apart from a false one: on false, read returns no session, while a
  // missing flag sends it on to the record and the legacy places.
  std::optional<bool> flag() const {
    auto value = preferences_->get(kHasSessionKey);
    if (!value) return std::nullopt;
    return value->get<bool>();
  }
  // Also true when nothing legacy was ever stored, which is why a first run expects true.
  bool legacyGone() const {
    return !preferences_->get(kLegacyFallbackKey) && !secure_->entries().contains(kLegacyPairKey) &&
           !secure_->entries().contains(kLegacyAccessKey) && !secure_->entries().contains(kLegacyRefreshKey);
  }
  void putEveryLegacyPlace() {
    preferences_->set(kLegacyFallbackKey, base64(kLegacyText));
    secure_->entries()[kLegacyPairKey] = kLegacyText;
    secure_->entries()[kLegacyAccessKey] = "old-a";
    secure_->entries()[kLegacyRefreshKey] = "old-r";
  }
  testing::Outcome<std::optional<StoredTokens>> read() { return runToEnd(store_.read()); }
  // An outcome without a TokenStoreError gives the placeholder text, so a wrong exception type
  // shows up as a failed comparison.
  static std::string messageOf(const testing::Outcome<std::optional<StoredTokens>>& outcome) {
    auto error = thrownAs<TokenStoreError>(outcome);
    return error ? error->what() : "(no token store error)";
  }

  // Members are built in this order: the folder must exist before the preferences open in it, and
  // it is destroyed last, after the store and the preferences.
  QTemporaryDir folder_;
  std::shared_ptr<MemorySecureStore> secure_;
  std::shared_ptr<Preferences> preferences_;
  AppSecureTokenStore store_;
};

class TokenStore : public ::testing::Test, protected StoreParts {};

TEST_F(TokenStore, ReadsByTheFlagTheRecordAndTheLegacyPlaces) {
  struct Case {
    const char* name;
    std::function<void(StoreParts&)> arrange;
    std::optional<StoredTokens> pair;  // read's answer when it does not fail
    const char* error;                 // the token store error, or nullptr
    std::optional<bool> flagAfter;
    bool legacyClearedAfter;
  };
  const Case cases[] = {
      {"a first run", [](StoreParts&) {}, std::nullopt, nullptr, std::nullopt, true},
      {"flag false with a record",
       [](StoreParts& t) {
         t.preferences_->set(kHasSessionKey, false);
         t.secure_->entries()[kTokenPairKey] = kPair;
       },
       std::nullopt, nullptr, false, true},
      {"flag true, record gone, legacy present",
       [](StoreParts& t) {
         // A true flag promises a record, so a missing one is an error, and the older pair is
         // neither returned nor removed.
         t.preferences_->set(kHasSessionKey, true);
         t.putEveryLegacyPlace();
       },
       std::nullopt, kSessionTemporarilyUnavailable, true, false},
      {"flag true, store unreadable",
       [](StoreParts& t) {
         t.preferences_->set(kHasSessionKey, true);
         t.secure_->entries()[kTokenPairKey] = kPair;
         t.secure_->failReads(MemorySecureStore::Failure::unreadable);
       },
       std::nullopt, kSessionTemporarilyUnavailable, true, true},
      {"flag absent, record valid, legacy present",
       [](StoreParts& t) {
         t.putEveryLegacyPlace();
         t.secure_->entries()[kTokenPairKey] = kPair;
       },
       kTokens, nullptr, true, true},
      {"flag absent, record with an empty refresh token",
       [](StoreParts& t) { t.secure_->entries()[kTokenPairKey] = R"({"a":"acc","r":""})"; }, std::nullopt,
       kInvalidSession, std::nullopt, true},
      {"flag absent, invalid record, legacy pair",
       [](StoreParts& t) {
         t.secure_->entries()[kTokenPairKey] = "not json";
         t.putEveryLegacyPlace();
       },
       kLegacyTokens, nullptr, true, true},
      {"the legacy preference moves over",
       [](StoreParts& t) { t.preferences_->set(kLegacyFallbackKey, base64(kLegacyText)); }, kLegacyTokens, nullptr,
       true, true},
      {"a legacy preference that is not base64 is passed by",
       [](StoreParts& t) {
         t.preferences_->set(kLegacyFallbackKey, "%%%not base64%%%");
         t.secure_->entries()[kLegacyPairKey] = R"({"a":"v2-a","r":"v2-r"})";
       },
       StoredTokens{"v2-a", "v2-r"}, nullptr, true, true},
      {"a legacy preference that is not UTF-8 is passed by",
       [](StoreParts& t) {
         t.preferences_->set(kLegacyFallbackKey, base64("\xff\xfe{}"));
         t.secure_->entries()[kLegacyPairKey] = R"({"a":"v2-a","r":"v2-r"})";
       },
       StoredTokens{"v2-a", "v2-r"}, nullptr, true, true},
      {"both separate legacy keys",
       [](StoreParts& t) {
         t.secure_->entries()[kLegacyAccessKey] = "sep-a";
         t.secure_->entries()[kLegacyRefreshKey] = "sep-r";
       },
       StoredTokens{"sep-a", "sep-r"}, nullptr, true, true},
      {"only one separate legacy key", [](StoreParts& t) { t.secure_->entries()[kLegacyAccessKey] = "sep-a"; },
       std::nullopt, nullptr, std::nullopt, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StoreParts t;
    c.arrange(t);
    const int readsBefore = t.secure_->reads();
    auto outcome = t.read();
    if (c.error != nullptr) {
      EXPECT_EQ(messageOf(outcome), c.error);
    } else {
      // The outer value says that the read finished without throwing; the inner one, compared
      // below, is empty when there is no session.
      ASSERT_TRUE(outcome.value) << messageOf(outcome);
      EXPECT_EQ(*outcome.value, c.pair);
    }
    EXPECT_EQ(t.flag(), c.flagAfter);
    EXPECT_EQ(t.legacyGone(), c.legacyClearedAfter);
    // An unset flag does not equal false, so a first run skips this check.
    if (c.flagAfter == false) {
      EXPECT_EQ(t.secure_->reads(), readsBefore);  // the record is not even read
    }
    // A pair that moved over must now stand in the current record, whichever legacy place it came
    // from.
    if (c.pair && c.flagAfter == true) {
      EXPECT_EQ(SecureTokenStore::parse(t.secure_->entries()[kTokenPairKey]), c.pair);
    }
  }
}

TEST_F(TokenStore, AnUnreadableStoreWithoutALegacyPairIsTheStoresOwnError) {
  // With no flag set, the secure store's own exception passes through; with the flag true, an
  // unreadable store becomes a TokenStoreError instead.
  secure_->failReads(MemorySecureStore::Failure::unreadable, 1, kTokenPairKey);
  auto outcome = read();
  EXPECT_TRUE(thrownAs<platform::SecureStoreUnreadable>(outcome));
  EXPECT_EQ(flag(), std::nullopt);
}

TEST_F(TokenStore, AWriteStoresTheRecordSetsTheFlagAndClearsEveryLegacyPlace) {
  putEveryLegacyPlace();
  ASSERT_FALSE(runToEnd(store_.write("acc", "ref")).error);
  EXPECT_EQ(secure_->entries()[kTokenPairKey], kPair);
  EXPECT_EQ(flag(), true);
  EXPECT_TRUE(legacyGone());
}

TEST_F(TokenStore, AWriteThatDoesNotReadBackFailsAndLeavesTheFlag) {
  // The unset state has to come first, as the loop sets the flag but does not remove it.
  for (std::optional<bool> before : {std::optional<bool>(), std::optional<bool>(false), std::optional<bool>(true)}) {
    if (before) preferences_->set(kHasSessionKey, *before);
    secure_->alterReads(kTokenPairKey, [](std::optional<std::string>) { return std::string(R"({"a":"x","r":"y"})"); });
    auto outcome = runToEnd(store_.write("acc", "ref"));
    auto error = thrownAs<TokenStoreError>(outcome);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->kind(), TokenStoreError::Kind::format);
    EXPECT_STREQ(error->what(), kSessionDidNotPersist);
    EXPECT_EQ(flag(), before);
  }
}

TEST_F(TokenStore, ClearLowersTheFlagAndRemovesEverything) {
  putEveryLegacyPlace();
  secure_->entries()[kTokenPairKey] = kPair;
  preferences_->set(kHasSessionKey, true);
  ASSERT_FALSE(runToEnd(store_.clear()).error);
  // Clear leaves an explicit false, not a missing flag, so a later read stops there.
  EXPECT_EQ(flag(), false);
  EXPECT_TRUE(legacyGone());
  EXPECT_FALSE(secure_->entries().contains(kTokenPairKey));
}

TEST_F(TokenStore, AClearWhoseFlagCannotBeLoweredStillRemovesTheRecord) {
  secure_->entries()[kTokenPairKey] = kPair;
  ASSERT_TRUE(QDir(folder_.path()).removeRecursively());
  QFile blocker(folder_.path());  // the preferences cannot be written
  ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
  blocker.close();
  // The failed flag write is still reported, but it must not stop the removal of the record.
  EXPECT_TRUE(runToEnd(store_.clear()).error);
  EXPECT_FALSE(secure_->entries().contains(kTokenPairKey));
}

TEST_F(TokenStore, AMigrationThatCannotFinishStillGivesThePair) {
  secure_->entries()[kTokenPairKey] = kPair;
  // The preferences can no longer be written: a file stands where their
  // folder was.
  ASSERT_TRUE(QDir(folder_.path()).removeRecursively());
  QFile blocker(folder_.path());
  ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
  blocker.close();
  // Proves that writing is blocked before the read; otherwise the test could pass with a migration
  // that succeeded.
  ASSERT_FALSE(preferences_->set("probe", 1));
  auto outcome = read();
  ASSERT_TRUE(outcome.value);
  EXPECT_EQ(*outcome.value, kTokens);
}

TEST(TokenPairText, GivesAPairOnlyForTwoNonEmptyTexts) {
  const std::pair<std::optional<std::string>, bool> cases[] = {
      {kPair, true},
      {std::nullopt, false},
      {"", false},
      {"[]", false},
      {R"({"a":"x"})", false},
      {R"({"a":"x","r":1})", false},
      {R"({"a":"","r":"y"})", false},
      {R"({"a":"x","r":"y","extra":true})", true},
      {R"({"a":"x","r":"y"} trailing)", false},
  };
  for (const auto& [text, valid] : cases) {
    EXPECT_EQ(SecureTokenStore::parse(text).has_value(), valid) << text.value_or("(none)");
  }
}

}  // namespace
}  // namespace kalo::app
