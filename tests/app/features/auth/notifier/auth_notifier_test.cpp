/*
 * Checks how the auth notifier moves between its states and what it leaves in the token store and
 * the preferences. The fixture puts fakes of the store and of the two service clients into a
 * provider container, keeps plain pointers to them, and drives time with a virtual clock.
 * Preferences are real, in a temporary folder. The race tests close a Hold to stop a fake halfway,
 * run a second operation to its end, then open the Hold and look at what the late answer changed.
 */
#include "app/features/auth/notifier/auth_notifier.h"

#include "app/core/auth/auth_api.h"
#include "app/core/auth/secure_token_store.h"
#include "app/core/device/device_info_collector.h"
#include "app/core/storage/preferences.h"
#include "app/features/account/account_api.h"
#include "tests/app/support/task_outcome.h"
#include "tests/app/support/waits.h"
#include "tests/support/memory_secure_store.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <deque>
#include <functional>

namespace kalo::app {
namespace {

using namespace std::chrono_literals;
using testing::captured;
using testing::Hold;
using testing::runToEnd;
using testing::thrownAs;

// The restore cases write the id, the e-mail and the verified flag as preferences and expect this
// account back. The last member has no key there and comes back false, so it has to be false here.
const Account kAccount{42, "a@b.c", true, false};

class FakeTokenStore final : public SecureTokenStore {
 public:
  FakeTokenStore() : SecureTokenStore(std::make_shared<testing_support::MemorySecureStore>(), {}) {}
  QCoro::Task<std::optional<StoredTokens>> read() override {
    ++reads;
    // Counts down per read: with `failReads` at 2 the first two reads throw and the third answers.
    // `reads` counts the failed ones as well.
    if (failReads > 0) {
      --failReads;
      throw TokenStoreError(TokenStoreError::Kind::state, kSessionTemporarilyUnavailable);
    }
    // A copy: g++ 12 moves from a member named in co_return.
    std::optional<StoredTokens> stored = pair;
    co_return stored;
  }
  QCoro::Task<> write(QString accessToken, QString refreshToken) override {
    // The pair changes after the hold, not before. While the hold is closed a clear() can run to
    // its end, and the write then puts a pair back into the emptied store; the sign-out races
    // below rest on this.
    co_await writeHold.pass();
    pair = StoredTokens{accessToken, refreshToken};
  }
  QCoro::Task<> clear() override {
    ++clears;
    pair.reset();
    co_return;
  }

  std::optional<StoredTokens> pair;
  int failReads = 0;
  int reads = 0;
  int clears = 0;
  Hold writeHold;
};

// Answers of the sign-in client, scripted per call.
class FakeAuthApi final : public AuthApi {
 public:
  QCoro::Task<VerifyResult> verifyLoginCode(LoginMethod, QString, QString code, DeviceInfoPayload) override {
    ++verifies;
    co_await verifyHold.pass();
    // The tokens carry the code, so a test can tell which sign-in a session came from: "654321"
    // gives "acc-654321" and "ref-654321".
    co_return VerifyResult{"acc-" + code, "ref-" + code, kAccount};
  }
  QCoro::Task<RefreshResult> refresh(QString refreshToken) override {
    // Recorded before the hold, so a refresh still waiting for its answer is already counted.
    refreshesSent.push_back(refreshToken);
    co_await replyHold.pass();
    // Read after the hold, so the outcome is the one set when the answer is let go. A refusal
    // stays in force for later calls until the test replaces it, and it wins over `malformed`.
    if (refusal) throw *refusal;
    if (malformed) throw std::runtime_error("a reply without its members");
    co_return RefreshResult{"acc-new", "ref-new"};
  }
  QCoro::Task<> signOutThisDevice(QString accessToken) override {
    signOuts.push_back(accessToken);
    co_return;
  }

  std::optional<AuthApiException> refusal;
  bool malformed = false;  // the refresh fails with an error of another kind
  Hold replyHold;          // holds refresh answers
  Hold verifyHold;         // holds verify answers
  int verifies = 0;
  std::vector<QString> refreshesSent;
  std::vector<QString> signOuts;
};

class FakeAccountApi final : public AccountApi {
 public:
  QCoro::Task<> deleteAccount(QString accessToken) override {
    deletes.push_back(accessToken);
    // One queued refusal answers one call. With a single entry the first delete throws and the
    // second succeeds. The entry is copied out first, as pop_front() destroys it.
    if (!refusals.empty()) {
      AccountApiException refusal = refusals.front();
      refusals.pop_front();
      throw refusal;
    }
    co_return;
  }
  std::deque<AccountApiException> refusals;
  std::vector<QString> deletes;
};

class Session : public ::testing::Test {
 public:  // the case tables arrange through a Session&
  Session() : preferences_(Preferences::open(folder_.path())) {
    providers_.override(secureTokenStoreProvider, [this](ProviderContainer&) {
      auto store = std::make_unique<FakeTokenStore>();
      // The container takes ownership of the fake; `tokens_` is a plain pointer for the tests and
      // is good for as long as the container keeps the store.
      tokens_ = store.get();
      return store;
    });
    providers_.override(authApiProvider, [this](ProviderContainer&) {
      auto api = std::make_unique<FakeAuthApi>();
      auth_ = api.get();
      return api;
    });
    providers_.override(accountApiProvider, [this](ProviderContainer&) {
      auto api = std::make_unique<FakeAccountApi>();
      accounts_ = api.get();
      return api;
    });
    providers_.override(deviceInfoCollectorProvider, [this](ProviderContainer&) {
      return std::make_unique<DeviceInfoCollector>([this] { return preferences_; },
                                                   [] {
                                                     return platform::DeviceInfo{"host", "Linux", 0};
                                                   });
    });
    // Reading the providers here runs the factories above, so the three pointers are set before a
    // test body uses them.
    providers_.read(secureTokenStoreProvider);
    providers_.read(authApiProvider);
    providers_.read(accountApiProvider);
  }

  std::unique_ptr<AuthNotifier> notifier() {
    return std::make_unique<AuthNotifier>(providers_, clock_, [this] { return preferences_; });
  }
  // A notifier whose restore found `pair` with the account stored.
  std::unique_ptr<AuthNotifier> signedIn(StoredTokens pair = {"acc", "ref"}) {
    // The pair and the preferences must be in place before build(), which restores from them. The
    // explicit sign-out flag is not removed here: a test that left it set would get a signed-out
    // notifier and fail the expectation below.
    tokens_->pair = pair;
    preferences_->set(kAccountIdKey, kAccount.id);
    preferences_->set(kAccountEmailKey, kAccount.email.toStdString());
    preferences_->set(kAccountEmailVerifiedKey, kAccount.emailVerified);
    preferences_->set(kLoginMethodKey, "email");
    auto n = notifier();
    n->build();
    EXPECT_TRUE(std::holds_alternative<AuthAuthenticated>(n->state()));
    return n;
  }
  // std::get throws when the state is another one, so a test that lost its session fails here
  // rather than comparing stale values.
  static const AuthAuthenticated& session(const AuthNotifier& n) { return std::get<AuthAuthenticated>(n.state()); }

  // The order of the members matters: `preferences_` is opened in `folder_`, and `providers_`
  // comes after the preferences and the clock so that it is destroyed before them.
  QTemporaryDir folder_;
  std::shared_ptr<Preferences> preferences_;
  VirtualClock clock_;
  ProviderContainer providers_;
  FakeTokenStore* tokens_ = nullptr;
  FakeAuthApi* auth_ = nullptr;
  FakeAccountApi* accounts_ = nullptr;
};

// A table of stored data and the state build() must reach from it. The explicit sign-out flag
// beats a stored pair, while missing account data does not cost the user the session.
TEST_F(Session, RestoresFromTheStoreAndTheAccountPreferences) {
  struct Case {
    const char* name;
    std::function<void(Session&)> arrange;
    AuthState expected;
  };
  const Case cases[] = {
      {"signed out explicitly, a pair stored",
       [](Session& s) {
         s.tokens_->pair = StoredTokens{"acc", "ref"};
         s.preferences_->set(kExplicitlySignedOutKey, true);
       },
       AuthUnauthenticated{}},
      {"nothing stored", [](Session&) {}, AuthUnauthenticated{}},
      {"a pair without account keys",
       [](Session& s) {
         s.tokens_->pair = StoredTokens{"acc", "ref"};
       },
       AuthAuthenticated(LoginMethod::telegram, Account{0, "", false, false}, "acc", "ref")},
      {"method \"Email\"",
       [](Session& s) {
         // The method is compared with its case: "Email" is not "email" and falls back to
         // telegram, as a missing key does. The missing account keys become id 0 and an empty
         // e-mail.
         s.tokens_->pair = StoredTokens{"acc", "ref"};
         s.preferences_->set(kLoginMethodKey, "Email");
       },
       AuthAuthenticated(LoginMethod::telegram, Account{0, "", false, false}, "acc", "ref")},
      {"method \"email\" with the account",
       [](Session& s) {
         s.tokens_->pair = StoredTokens{"acc", "ref"};
         s.preferences_->set(kLoginMethodKey, "email");
         s.preferences_->set(kAccountIdKey, 42);
         s.preferences_->set(kAccountEmailKey, "a@b.c");
         s.preferences_->set(kAccountEmailVerifiedKey, true);
       },
       AuthAuthenticated(LoginMethod::email, kAccount, "acc", "ref")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one fixture. Without this reset the sign-out flag of the first case would
    // decide the later ones too.
    for (const std::string& key : preferences_->keys()) preferences_->remove(key);
    tokens_->pair.reset();
    c.arrange(*this);
    const int readsBefore = tokens_->reads;
    auto n = notifier();
    n->build();
    EXPECT_EQ(n->state(), c.expected);
    // Picks the case that has a pair and must still end signed out. "nothing stored" has no pair,
    // so its reads are not looked at.
    if (std::holds_alternative<AuthUnauthenticated>(c.expected) && tokens_->pair) {
      EXPECT_EQ(tokens_->reads, readsBefore);  // the explicit sign-out wins before any read
    }
  }
}

TEST_F(Session, ReadsTheStoreAgain300msAfterAFailure) {
  tokens_->pair = StoredTokens{"acc", "ref"};
  tokens_->failReads = 1;
  auto n = notifier();
  n->build();
  EXPECT_EQ(n->state(), AuthState(AuthInitial{}));
  // The two steps pin the delay from both sides: at 299 ms the state is still the initial one, and
  // at 300 ms the second read has run and succeeded.
  clock_.advance(299ms);
  EXPECT_EQ(n->state(), AuthState(AuthInitial{}));
  clock_.advance(1ms);
  EXPECT_TRUE(std::holds_alternative<AuthAuthenticated>(n->state()));
  EXPECT_EQ(tokens_->reads, 2);
}

TEST_F(Session, TwoFailedReadsLeaveTheSessionUnavailableUntilARetry) {
  tokens_->pair = StoredTokens{"acc", "ref"};
  // Enough for the first read and its repeat at 300 ms to fail; the third read, made by the retry,
  // succeeds.
  tokens_->failReads = 2;
  auto n = notifier();
  n->build();
  clock_.advance(300ms);
  EXPECT_EQ(n->state(), AuthState(SavedSessionUnavailable{}));
  EXPECT_TRUE(tokens_->pair);  // nothing is deleted

  auto retry = captured(n->retrySavedSession());
  EXPECT_TRUE(std::holds_alternative<AuthAuthenticated>(n->state()));
  EXPECT_TRUE(retry.isReady());
  // Outside that state a retry does nothing.
  runToEnd(n->retrySavedSession());
  // Two failed reads and one retry make three. The second retry found an authenticated session and
  // added none.
  EXPECT_EQ(tokens_->reads, 3);
}

TEST_F(Session, ARefreshTakesTheNewPairAndStoresIt) {
  auto n = signedIn();
  EXPECT_EQ(runToEnd(n->refreshAccess()).value, true);
  EXPECT_EQ(session(*n).accessToken(), "acc-new");
  // The refresh answer holds two tokens and nothing else, so the method and the account have to be
  // carried over from the old session.
  EXPECT_EQ(session(*n).loginMethod(), LoginMethod::email);
  EXPECT_EQ(tokens_->pair, (StoredTokens{"acc-new", "ref-new"}));
  EXPECT_EQ(auth_->refreshesSent, std::vector<QString>{"ref"});
}

// Signing out takes both a 401 and one of two codes. A 401 with an unknown code, the same code
// with a 403, a 500 or a lost connection all give false and keep the session.
TEST_F(Session, ARefusedRefreshSignsOutOnlyForARejectedToken) {
  struct Case {
    const char* name;
    std::optional<AuthApiException> refusal;
    bool signedOut;
  };
  const Case cases[] = {
      {"401 REFRESH_INVALID", AuthApiException(AuthErrorCode::refreshInvalid, "x", std::nullopt, 401), true},
      {"401 ACCOUNT_INACTIVE", AuthApiException(AuthErrorCode::accountInactive, "x", std::nullopt, 401), true},
      {"401 another code", AuthApiException(AuthErrorCode::unknown, "x", std::nullopt, 401), false},
      {"403 ACCOUNT_INACTIVE", AuthApiException(AuthErrorCode::accountInactive, "x", std::nullopt, 403), false},
      {"500", AuthApiException(AuthErrorCode::unknown, "x", std::nullopt, 500), false},
      {"no connection", AuthApiException(AuthErrorCode::network, "down"), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Stores the pair again for each case, as the cases that sign out empty the store. It also
    // shows that a rejected token does not leave the explicit sign-out flag behind, for the next
    // restore would then end signed out.
    auto n = signedIn();
    auth_->refusal = c.refusal;
    EXPECT_EQ(runToEnd(n->refreshAccess()).value, false);
    EXPECT_EQ(std::holds_alternative<AuthUnauthenticated>(n->state()), c.signedOut);
    EXPECT_EQ(!tokens_->pair, c.signedOut);
    if (!c.signedOut) {
      EXPECT_EQ(session(*n).accessToken(), "acc");
    }
  }
}

TEST_F(Session, ARefreshOvertakenByASignOutStoresNothing) {
  auto n = signedIn();
  // Keeps the refresh waiting after it was sent, so the sign-out ends first. The answer that
  // follows is a good pair, yet it belongs to a session that is gone: the refresh gives false and
  // writes nothing.
  auth_->replyHold.close();
  auto refresh = captured(n->refreshAccess());
  runToEnd(n->logout());
  auth_->replyHold.open();
  EXPECT_EQ(QCoro::waitFor(std::move(refresh)).value, false);
  EXPECT_FALSE(tokens_->pair);
  EXPECT_EQ(n->state(), AuthState(AuthUnauthenticated{}));
}

TEST_F(Session, ARejectionThatArrivesAfterANewSignInLeavesThatSession) {
  auto n = signedIn();
  auth_->replyHold.close();
  auth_->refusal = AuthApiException(AuthErrorCode::refreshInvalid, "spent", std::nullopt, 401);
  auto refresh = captured(n->refreshAccess());
  runToEnd(n->logout());
  // Possible because the sign-out left the signed-out state; a sign-in that ends in another state
  // is dropped. The rejection is about "ref", while the session now holds "ref-654321", so it must
  // not end this one.
  ASSERT_FALSE(runToEnd(n->verifyLoginCode(LoginMethod::email, "challenge", "654321")).error);
  auth_->replyHold.open();  // the rejection comes after the new sign-in
  EXPECT_EQ(QCoro::waitFor(std::move(refresh)).value, false);
  EXPECT_EQ(session(*n).accessToken(), "acc-654321");
  EXPECT_TRUE(tokens_->pair);
}

TEST_F(Session, ASignOutWhileARefreshStoresLeavesTheStoreEmpty) {
  auto n = signedIn();
  tokens_->writeHold.close();
  auto refresh = captured(n->refreshAccess());
  EXPECT_EQ(session(*n).accessToken(), "acc-new");  // taken at once, stored next
  // The sign-out clears the store while the write is held, and the write then stores the new pair
  // after all. The store ends empty just if the refresh notices the sign-out afterwards and clears
  // it again.
  runToEnd(n->logout());
  tokens_->writeHold.open();
  EXPECT_EQ(QCoro::waitFor(std::move(refresh)).value, false);
  EXPECT_FALSE(tokens_->pair);
}

TEST_F(Session, ConcurrentRefreshesShareOneCall) {
  auto n = signedIn();
  auth_->replyHold.close();
  auto first = captured(n->refreshAccess());
  auto second = captured(n->refreshAccess());
  auth_->replyHold.open();
  EXPECT_EQ(QCoro::waitFor(std::move(first)).value, true);
  EXPECT_EQ(QCoro::waitFor(std::move(second)).value, true);
  // The second call joined the first instead of sending "ref" once more, and both got its result.
  EXPECT_EQ(auth_->refreshesSent.size(), 1u);
  // The next refresh after the end is a new call.
  runToEnd(n->refreshAccess());
  EXPECT_EQ(auth_->refreshesSent.size(), 2u);
}

TEST_F(Session, AnErrorOfAnotherKindReachesTheRefreshsStarterAndWaitersGetFalse) {
  auto n = signedIn();
  auth_->malformed = true;
  auth_->replyHold.close();
  auto starter = captured(n->refreshAccess());
  auto waiter = captured(n->refreshAccess());
  auth_->replyHold.open();
  // An error that is not an AuthApiException is not turned into false for the caller that started
  // the refresh. The one that joined it gets a plain false, and the old tokens stay in use.
  EXPECT_TRUE(QCoro::waitFor(std::move(starter)).error);
  EXPECT_EQ(QCoro::waitFor(std::move(waiter)).value, false);
  EXPECT_EQ(session(*n).accessToken(), "acc");
}

TEST_F(Session, ASignInStoresThePairAndTheAccount) {
  // Left from an earlier sign-out. The sign-in has to remove it, or the next start would ignore
  // the pair just stored.
  preferences_->set(kExplicitlySignedOutKey, true);
  auto n = notifier();
  n->build();
  ASSERT_FALSE(runToEnd(n->verifyLoginCode(LoginMethod::email, "challenge", "123456")).error);
  EXPECT_EQ(n->state(), AuthState(AuthAuthenticated(LoginMethod::email, kAccount, "acc-123456", "ref-123456")));
  EXPECT_EQ(tokens_->pair, (StoredTokens{"acc-123456", "ref-123456"}));
  EXPECT_EQ(preferences_->getString(kLoginMethodKey), "email");
  EXPECT_EQ(*preferences_->get(kAccountIdKey), 42);
  EXPECT_FALSE(preferences_->get(kExplicitlySignedOutKey));
}

// Three states other than signed out: authenticated, not yet restored, and unavailable. In each
// the verify call ends without an error, but its tokens are dropped and the store stays as it was.
TEST_F(Session, ASignInThatEndsOutsideTheSignedOutStateStoresNothing) {
  {
    auto n = signedIn();
    ASSERT_FALSE(runToEnd(n->verifyLoginCode(LoginMethod::email, "challenge", "123456")).error);
    EXPECT_EQ(tokens_->pair, (StoredTokens{"acc", "ref"}));
    EXPECT_EQ(session(*n).accessToken(), "acc");
  }
  {
    auto restoring = notifier();  // still AuthInitial: never built
    tokens_->pair.reset();
    ASSERT_FALSE(runToEnd(restoring->verifyLoginCode(LoginMethod::email, "challenge", "1")).error);
    EXPECT_FALSE(tokens_->pair);
  }
  {
    // Both reads fail, so the pair is there but could not be read. A sign-in here must not
    // overwrite it.
    tokens_->failReads = 2;
    tokens_->pair = StoredTokens{"acc", "ref"};
    auto unavailable = notifier();
    unavailable->build();
    clock_.advance(300ms);
    ASSERT_EQ(unavailable->state(), AuthState(SavedSessionUnavailable{}));
    ASSERT_FALSE(runToEnd(unavailable->verifyLoginCode(LoginMethod::email, "challenge", "2")).error);
    EXPECT_EQ(tokens_->pair, (StoredTokens{"acc", "ref"}));
  }
}

TEST_F(Session, SigningThisDeviceOutWhileASignInStoresKeepsItSignedOut) {
  auto n = notifier();
  n->build();
  tokens_->writeHold.close();
  auto signIn = captured(n->verifyLoginCode(LoginMethod::email, "challenge", "123456"));
  runToEnd(n->signOutThisDevice());
  tokens_->writeHold.open();
  QCoro::waitFor(std::move(signIn));
  EXPECT_FALSE(tokens_->pair);
  // A finished sign-in removes this flag and writes the account, as the sign-in test above shows.
  // Here the sign-out came in between, so the flag has to survive and the account keys must be
  // absent.
  EXPECT_EQ(*preferences_->get(kExplicitlySignedOutKey), true);
  EXPECT_FALSE(preferences_->get(kAccountIdKey));
  EXPECT_FALSE(preferences_->get(kLoginMethodKey));
  EXPECT_EQ(n->state(), AuthState(AuthUnauthenticated{}));
}

TEST_F(Session, ASignOutWhileASignInStoresLeavesTheStoreEmpty) {
  auto n = notifier();
  n->build();
  tokens_->writeHold.close();
  auto signIn = captured(n->verifyLoginCode(LoginMethod::telegram, "challenge", "123456"));
  // The same race with logout(): the held write lands after the clear, so the sign-in has to empty
  // the store again once it sees that it was overtaken.
  runToEnd(n->logout());
  tokens_->writeHold.open();
  QCoro::waitFor(std::move(signIn));
  EXPECT_FALSE(tokens_->pair);  // the next start stays signed out
  EXPECT_EQ(n->state(), AuthState(AuthUnauthenticated{}));
}

TEST_F(Session, DeletingTheAccountRefreshesOnceOnA401) {
  auto n = signedIn();
  // A single refusal: the delete with "acc" fails, the refresh brings "acc-new", and the delete is
  // repeated with that and succeeds.
  accounts_->refusals.push_back(AccountApiException(AccountErrorCode::unauthorized, "expired"));
  ASSERT_FALSE(runToEnd(n->deleteAccount()).error);
  EXPECT_EQ(accounts_->deletes, (std::vector<QString>{"acc", "acc-new"}));
  EXPECT_EQ(n->state(), AuthState(AuthUnauthenticated{}));
  EXPECT_EQ(*preferences_->get(kExplicitlySignedOutKey), true);
  EXPECT_FALSE(tokens_->pair);
}

TEST_F(Session, ADeletionTheRefreshCannotRepairKeepsTheSession) {
  auto n = signedIn();
  accounts_->refusals.push_back(AccountApiException(AccountErrorCode::unauthorized, "expired"));
  // A 500 does not end the session, but it leaves no new token to repeat the delete with. The
  // caller gets the first error, "expired", and not that of the refresh.
  auth_->refusal = AuthApiException(AuthErrorCode::unknown, "x", std::nullopt, 500);
  auto outcome = runToEnd(n->deleteAccount());
  auto error = thrownAs<AccountApiException>(outcome);
  ASSERT_TRUE(error);
  EXPECT_EQ(error->message(), "expired");
  EXPECT_EQ(accounts_->deletes.size(), 1u);
  EXPECT_EQ(session(*n).accessToken(), "acc");
  EXPECT_TRUE(tokens_->pair);
}

TEST_F(Session, DeletingWhileSignedOutCallsNothing) {
  auto n = notifier();
  n->build();
  ASSERT_FALSE(runToEnd(n->deleteAccount()).error);
  EXPECT_TRUE(accounts_->deletes.empty());
}

TEST_F(Session, SigningThisDeviceOutTellsTheServiceAndClearsEverything) {
  auto n = signedIn();
  // A sign-in begun but not finished also leaves a trace in the preferences; signing the device
  // out has to remove it together with the account.
  preferences_->set(kTelegramOtpPendingKey, "pending");
  ASSERT_FALSE(runToEnd(n->signOutThisDevice()).error);
  EXPECT_EQ(auth_->signOuts, std::vector<QString>{"acc"});
  EXPECT_EQ(n->state(), AuthState(AuthUnauthenticated{}));
  EXPECT_EQ(*preferences_->get(kExplicitlySignedOutKey), true);
  EXPECT_FALSE(preferences_->get(kTelegramOtpPendingKey));
  EXPECT_FALSE(preferences_->get(kAccountIdKey));
  EXPECT_FALSE(tokens_->pair);
  // Signed out already: nothing reaches the service.
  ASSERT_FALSE(runToEnd(n->signOutThisDevice()).error);
  EXPECT_EQ(auth_->signOuts.size(), 1u);
}

}  // namespace
}  // namespace kalo::app
