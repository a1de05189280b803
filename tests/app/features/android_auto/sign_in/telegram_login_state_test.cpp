/*
 * Drives the state behind the sign-in screen through discovery of the login methods, code
 * requests, code checks, restoring a pending challenge and opening the bot, without a network or
 * real time. The fixture puts fakes behind the API and notifier providers, whose answers, refusals
 * and pauses a test sets, and a virtual clock that moves only when advanced. Fakes and the stored
 * record must be arranged before make(), because constructing the state already starts the
 * discovery and the restoring. The record under one preferences key is what carries a code step
 * from one state object to the next.
 */
#include "app/features/android_auto/sign_in/telegram_login_state.h"

#include "app/core/async/completion.h"
#include "app/core/i18n/app_lang.h"
#include "app/core/snack_host.h"
#include "app/core/storage/preferences.h"
#include "app/core/telegram/open_bot.h"
#include "app/features/auth/notifier/auth_notifier.h"
#include "tests/app/support/fake_launcher.h"
#include "tests/app/support/task_outcome.h"
#include "tests/app/support/waits.h"

#include <QSignalSpy>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <vector>

namespace kalo::app {
namespace {

using namespace std::chrono_literals;
using testing::Hold;
using testing::runToEnd;

// Milliseconds. A round number keeps the expected times readable: a resend wait of 30 s is stored
// as 1700000030000.
constexpr std::int64_t kStart = 1'700'000'000'000;

// The sign-in client's discovery and code requests, scripted.
class FakeAuthApi final : public AuthApi {
 public:
  QCoro::Task<LoginMethods> loginMethods() override {
    // Counted before the pause, so a test can see a call that has started but not been answered.
    ++discoveries;
    co_await discoveryHold.pass();
    // Read only after the pause, so the answer is the one set when the hold opens, not when the
    // call began.
    if (!methods) throw std::runtime_error("no connection");
    LoginMethods answer = *methods;
    co_return answer;
  }
  // The parameters are taken by value because a coroutine keeps its own copies across a
  // suspension, whereas a reference could dangle by then.
  QCoro::Task<LoginChallenge> requestLoginCode(LoginMethod method, QString login) override {
    requests.push_back({method, login});
    co_await requestHold.pass();
    // Throws a copy and leaves the refusal set, so later requests are refused too until a test
    // resets it.
    if (refusal) throw *refusal;
    LoginChallenge answer = challenge;
    co_return answer;
  }

  std::optional<LoginMethods> methods = LoginMethods{};  // none: the discovery fails
  // Closing a hold keeps the call suspended at co_await until the hold is opened. Tests that never
  // touch it get their answer without waiting.
  Hold discoveryHold;
  int discoveries = 0;
  // Digits of the code, seconds until it expires, the challenge's id, and seconds until a resend.
  // With the clock at kStart this is stored as digits 6, expires kStart + 600000 and resend kStart
  // + 30000.
  LoginChallenge challenge{6, 600, "ch-new", 30};
  std::optional<AuthApiException> refusal;
  Hold requestHold;
  std::vector<std::pair<LoginMethod, QString>> requests;
};

// Replaces only the code check. The constructor is inherited, so the fake is built from the same
// container, clock and preferences opener as the real notifier.
class FakeNotifier final : public AuthNotifier {
 public:
  using AuthNotifier::AuthNotifier;
  QCoro::Task<> verifyLoginCode(LoginMethod method, QString challengeId, QString code) override {
    // Recorded before the pause, so a test can inspect the arguments while the check is still
    // running.
    verified.push_back({method, challengeId, code});
    co_await hold.pass();
    // Returning without a throw means that the code was accepted.
    if (refusal) throw *refusal;
  }
  struct Call {
    LoginMethod method;
    QString challenge;
    QString code;
  };
  std::vector<Call> verified;
  std::optional<AuthApiException> refusal;
  Hold hold;
};

class TelegramLoginStateTest : public ::testing::Test {
 public:  // the case tables arrange through a TelegramLoginStateTest&
  TelegramLoginStateTest() : preferences_(Preferences::open(folder_.path())) {
    setCurrentLang(AppLang::en);
    // The container owns the fake; the test keeps only a raw pointer for arranging and inspecting
    // it, valid as long as the container holds the object.
    providers_.override(authApiProvider, [this](ProviderContainer&) {
      auto api = std::make_unique<FakeAuthApi>();
      api_ = api.get();
      return api;
    });
    providers_.override(authNotifierProvider, [this](ProviderContainer& c) {
      auto notifier = std::make_unique<FakeNotifier>(c, clock_, [this] { return preferences_; });
      notifier_ = notifier.get();
      return notifier;
    });
    providers_.override(appLangProvider, [this](ProviderContainer&) {
      return std::make_unique<AppLangNotifier>([this] { return preferences_; });
    });
    // The factories fill api_ and notifier_, which are null until then. Reading both providers
    // here lets a test arrange the fakes before it calls make().
    providers_.read(authApiProvider);
    providers_.read(authNotifierProvider);
  }
  ~TelegramLoginStateTest() override { setCurrentLang(AppLang::ru); }

  std::unique_ptr<TelegramLoginState> make(bool active = true) {
    // The store and clipboard callbacks go through the fixture, so a test may change open_ or
    // clipboard_ even after the state exists. `active` is copied and keeps its answer; a later
    // change is told through setApplicationActive().
    return std::make_unique<TelegramLoginState>(
        providers_, clock_, [this] { return open_(); }, [this] { return clipboard_; }, [active] { return active; });
  }
  // A pending record of the given members, as the screen writes it.
  void storePending(const std::string& method, int digits, std::int64_t resend, std::int64_t expires) {
    // The challenge is "ch-1" here and "ch-new" from the fake API, so a test can tell a restored
    // step from a fresh one. Both times are absolute milliseconds on the virtual clock, not
    // durations.
    nlohmann::ordered_json record{{"id", method == "email" ? "a@b.c" : "123456789"},
                                  {"method", method},
                                  {"digits", digits},
                                  {"challenge", "ch-1"},
                                  {"resend", resend},
                                  {"expires", expires}};
    preferences_->set(kTelegramOtpPendingKey, record.dump());
  }
  bool pendingStored() const { return preferences_->get(kTelegramOtpPendingKey).has_value(); }

  // Declared before preferences_, which is opened from this path in the constructor: members are
  // initialised in the order of their declaration, and destroyed in reverse.
  QTemporaryDir folder_;
  std::shared_ptr<Preferences> preferences_;
  // Called through the lambda in make(), so a case can swap in a store that is null or that
  // throws.
  std::function<std::shared_ptr<Preferences>()> open_ = [this] { return preferences_; };
  QString clipboard_;
  VirtualClock clock_{kStart};
  // Comes after the clock and the preferences because its notifiers refer to them; being destroyed
  // earlier, it never outlives them.
  ProviderContainer providers_;
  FakeAuthApi* api_ = nullptr;
  FakeNotifier* notifier_ = nullptr;
};

TEST_F(TelegramLoginStateTest, DiscoveryIsSharedPausedWhileInactiveAndAskedAtOnceOnReturn) {
  // Closed before the state is made, so the discovery that starts with it is still in flight when
  // the two refreshes arrive.
  api_->discoveryHold.close();
  api_->methods = LoginMethods{true, true};
  auto state = make();
  EXPECT_EQ(api_->discoveries, 1);  // at once with the screen
  auto first = std::make_shared<SharedOutcome<void>>();
  auto second = std::make_shared<SharedOutcome<void>>();
  fillOutcome(first, state->refreshMethods());
  fillOutcome(second, state->refreshMethods());
  EXPECT_EQ(api_->discoveries, 1);  // both join the one in flight
  EXPECT_FALSE(state->methodsKnown());
  // Opening the hold resumes the waiting calls within this very statement, so the results can be
  // checked on the next lines without running an event loop.
  api_->discoveryHold.open();
  EXPECT_TRUE(first->completion.done());
  EXPECT_TRUE(second->completion.done());
  EXPECT_TRUE(state->methodsKnown());
  EXPECT_TRUE(state->emailOffered());
  EXPECT_TRUE(state->usernamesOffered());

  clock_.advance(300s);
  EXPECT_EQ(api_->discoveries, 2);  // the period
  state->setApplicationActive(false);
  clock_.advance(900s);
  EXPECT_EQ(api_->discoveries, 2);  // paused
  state->setApplicationActive(true);
  EXPECT_EQ(api_->discoveries, 3);  // at once on return
  // One second short of the 300 s period; the single second that follows completes it and brings
  // the fourth discovery.
  clock_.advance(299s);
  EXPECT_EQ(api_->discoveries, 3);  // a new period from the return
  clock_.advance(1s);
  EXPECT_EQ(api_->discoveries, 4);
}

TEST_F(TelegramLoginStateTest, AScreenMadeInTheBackgroundAsksAtOnceAndStartsItsPeriodWhenActive) {
  api_->methods = LoginMethods{true, false};
  auto state = make(/*active=*/false);
  EXPECT_EQ(api_->discoveries, 1);  // at once, whatever the application's state
  EXPECT_TRUE(state->methodsKnown());
  EXPECT_TRUE(state->emailOffered());
  clock_.advance(900s);
  EXPECT_EQ(api_->discoveries, 1);  // no period while inactive
  // Becoming active asks straight away and also starts the period: the second discovery comes at
  // 900 s and the third at 1200 s.
  state->setApplicationActive(true);
  EXPECT_EQ(api_->discoveries, 2);
  clock_.advance(300s);
  EXPECT_EQ(api_->discoveries, 3);
}

TEST_F(TelegramLoginStateTest, RestoresAPendingChallengeOnlyWhenItStillHolds) {
  struct Case {
    const char* name;
    std::function<void(TelegramLoginStateTest&)> arrange;
    bool codeStep;
    LoginMethod method;
    int codeLength;
    // Whether the record is still stored afterwards. An expired or withdrawn one is removed, while
    // one that cannot be read stays although no code step is restored from it. In the two
    // store-failure rows it is false because nothing was stored.
    bool kept;
  };
  const std::int64_t later = kStart + 600'000;
  // The first two rows fix the edge of validity: a record expiring exactly now is dead, one
  // expiring a millisecond later still counts. The third shows that a Telegram code has 6 digits
  // whatever the record says.
  const Case cases[] = {
      {"expires now", [](TelegramLoginStateTest& t) { t.storePending("telegram", 6, kStart, kStart); }, false,
       LoginMethod::telegram, 6, false},
      {"expires one ms later", [](TelegramLoginStateTest& t) { t.storePending("telegram", 6, kStart, kStart + 1); },
       true, LoginMethod::telegram, 6, true},
      {"a Telegram record with 4 digits",
       [later](TelegramLoginStateTest& t) { t.storePending("telegram", 4, kStart, later); }, true,
       LoginMethod::telegram, 6, true},
      {"e-mail, no longer offered",
       [later](TelegramLoginStateTest& t) {
         // The record is valid by time, but the discovery answers that e-mail is not offered, so
         // the state drops it and falls back to the Telegram login step.
         t.api_->methods = LoginMethods{false, true};
         t.storePending("email", 4, kStart, later);
       },
       false, LoginMethod::telegram, 6, false},
      {"e-mail, the discovery fails",
       [later](TelegramLoginStateTest& t) {
         // A failed discovery is no answer and so no withdrawal: the e-mail step stays, with the
         // record's own length of 4.
         t.api_->methods.reset();
         t.storePending("email", 4, kStart, later);
       },
       true, LoginMethod::email, 4, true},
      {"e-mail, offered, 6 digits",
       [later](TelegramLoginStateTest& t) {
         t.api_->methods = LoginMethods{true, false};
         t.storePending("email", 6, kStart, later);
       },
       true, LoginMethod::email, 6, true},
      {"not JSON", [](TelegramLoginStateTest& t) { t.preferences_->set(kTelegramOtpPendingKey, "{\"expires\":"); },
       false, LoginMethod::telegram, 6, true},
      {"no challenge",
       [later](TelegramLoginStateTest& t) {
         t.preferences_->set(kTelegramOtpPendingKey,
                             nlohmann::json{{"id", "1"}, {"method", "telegram"}, {"expires", later}}.dump());
       },
       false, LoginMethod::telegram, 6, true},
      {"expires as text",
       [](TelegramLoginStateTest& t) {
         t.preferences_->set(kTelegramOtpPendingKey, nlohmann::json{{"expires", "1"}}.dump());
       },
       false, LoginMethod::telegram, 6, true},
      {"the store cannot be opened", [](TelegramLoginStateTest& t) { t.open_ = [] { return nullptr; }; }, false,
       LoginMethod::telegram, 6, false},
      {"opening the store fails",
       [](TelegramLoginStateTest& t) {
         // The return type must be spelled out. A lambda that only throws is deduced to return
         // void and would not convert to the type of open_.
         t.open_ = []() -> std::shared_ptr<Preferences> { throw std::runtime_error("unreadable"); };
       },
       false, LoginMethod::telegram, 6, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // All rows share one fixture, so the record, the opener and the offered methods are put back
    // first; otherwise a row would inherit the arrangement of the one before it.
    preferences_->remove(kTelegramOtpPendingKey);
    open_ = [this] { return preferences_; };
    api_->methods = LoginMethods{};
    c.arrange(*this);
    // Made after arrange(), since the record is read on construction. The checks follow directly
    // because restoring has finished by the time make() returns.
    auto state = make();
    EXPECT_FALSE(state->busy());
    EXPECT_EQ(state->codeStep(), c.codeStep);
    EXPECT_EQ(state->method(), c.method);
    EXPECT_EQ(state->codeLength(), c.codeLength);
    EXPECT_EQ(pendingStored(), c.kept);
    if (c.codeStep) {
      EXPECT_EQ(state->challengeId(), QString("ch-1"));
      EXPECT_EQ(state->screenName(), "code");
    }
  }
}

TEST_F(TelegramLoginStateTest, TheResendCountdownRoundsUpAndEndsAtTheResendTime) {
  storePending("telegram", 6, kStart + 1200, kStart + 600'000);
  auto state = make();
  int redraws = 0;
  QObject::connect(state.get(), &TelegramLoginState::changed, [&redraws] { ++redraws; });
  // 1200 ms are left, which rounds up to 2. After one second 200 ms remain and still show as 1, so
  // zero appears only when a resend is really allowed.
  EXPECT_EQ(state->remainingSeconds(), 2);
  EXPECT_FALSE(state->resendEnabled());
  clock_.advance(1000ms);
  EXPECT_GE(redraws, 1);                    // the tick redraws
  EXPECT_EQ(state->remainingSeconds(), 1);  // 200 ms before the time
  EXPECT_EQ(state->resendButtonText(), "New code in 1 s");
  clock_.advance(200ms);
  EXPECT_EQ(state->remainingSeconds(), 0);
  EXPECT_EQ(state->resendButtonText(), "Get a new code");
  EXPECT_TRUE(state->resendEnabled());
  clock_.advance(10s);
  // Counts the timers still waiting on the virtual clock. The countdown's tick must have stopped
  // by itself, or it would go on redrawing for nothing.
  EXPECT_EQ(clock_.pending(), 1u);  // only the discovery period is left
}

TEST_F(TelegramLoginStateTest, ARequestEntersTheCodeStepAndKeepsTheChallenge) {
  auto state = make();
  // The spaces around the login are trimmed before it is sent and stored.
  state->setLoginText(" 123456789 ");
  // Left over from an earlier code. It must be gone after the request, because it cannot belong to
  // the new challenge.
  state->setCodeText("99");
  runToEnd(state->requestCode());
  ASSERT_EQ(api_->requests.size(), 1u);
  EXPECT_EQ(api_->requests[0].second, "123456789");
  EXPECT_TRUE(state->codeStep());
  EXPECT_FALSE(state->busy());
  EXPECT_EQ(state->codeText(), "");
  EXPECT_EQ(state->remainingSeconds(), 30);
  // Compared as exact text, so the order of the keys counts too. The times are kStart plus 30 *
  // 1000 and plus 600 * 1000.
  EXPECT_EQ(preferences_->getString(kTelegramOtpPendingKey),
            std::string("{\"id\":\"123456789\",\"method\":\"telegram\",\"digits\":6,\"challenge\":\"ch-new\","
                        "\"resend\":1700000030000,\"expires\":1700000600000}"));

  // A restart comes back to the same code step.
  state.reset();
  // The first state is destroyed, so login, challenge and countdown can come only from the record.
  // The clock has not moved, hence again 30 s.
  auto again = make();
  EXPECT_TRUE(again->codeStep());
  EXPECT_EQ(again->loginText(), "123456789");
  EXPECT_EQ(again->challengeId(), QString("ch-new"));
  EXPECT_EQ(again->remainingSeconds(), 30);

  // Going back gives up the challenge: its record and countdown go, and only the typed login
  // remains.
  again->changeId();
  EXPECT_FALSE(again->codeStep());
  EXPECT_EQ(again->loginText(), "123456789");  // the login stays
  EXPECT_EQ(again->remainingSeconds(), 0);
  EXPECT_FALSE(pendingStored());
}

TEST_F(TelegramLoginStateTest, ACooldownBlocksRequestsUntilItEnds) {
  // The refusal names no wait, so the default of 60 s applies.
  api_->refusal = AuthApiException(AuthErrorCode::otpCooldown, "wait");
  auto state = make();
  state->setLoginText("123456789");
  runToEnd(state->requestCode());
  ASSERT_TRUE(state->error());
  EXPECT_EQ(*state->error(), SignInMessage::cooldown(60));
  EXPECT_EQ(state->remainingSeconds(), 60);
  EXPECT_FALSE(state->mainButtonEnabled());  // the login step's button waits
  EXPECT_FALSE(state->codeStep());
  EXPECT_FALSE(pendingStored());

  api_->refusal.reset();
  // One second of the wait is left. The API would accept a request by now, so the unchanged count
  // of requests shows that the state itself holds it back.
  clock_.advance(59s);
  runToEnd(state->requestCode());
  EXPECT_EQ(api_->requests.size(), 1u);  // blocked
  clock_.advance(1s);
  EXPECT_TRUE(state->mainButtonEnabled());
  runToEnd(state->requestCode());
  EXPECT_EQ(api_->requests.size(), 2u);
  EXPECT_TRUE(state->codeStep());
}

TEST_F(TelegramLoginStateTest, AnAnswerAfterTheScreenHasGoneWritesNothing) {
  api_->requestHold.close();
  auto state = make();
  state->setLoginText("123456789");
  state->request();
  EXPECT_TRUE(state->busy());
  // The state goes while its request is suspended in the fake API. The answer then resumes without
  // a screen and must store no challenge for it.
  state.reset();
  api_->requestHold.open();
  EXPECT_FALSE(pendingStored());
}

TEST_F(TelegramLoginStateTest, AWrongCodeClearsTheFieldAndAnExpiredOneKeepsIt) {
  struct Case {
    AuthErrorCode code;
    SignInMessage::Kind kind;
    QString left;
  };
  // A wrong code has to be typed anew, so the field is emptied. An expired code was not mistyped,
  // and the field keeps "123456".
  for (const Case& c : {Case{AuthErrorCode::otpWrong, SignInMessage::Kind::otpWrong, ""},
                        Case{AuthErrorCode::otpExpired, SignInMessage::Kind::otpExpired, "123456"}}) {
    SCOPED_TRACE(authErrorCodeName(c.code).toStdString());
    storePending("telegram", 6, kStart, kStart + 600'000);
    notifier_->refusal = AuthApiException(c.code, "no");
    auto state = make();
    state->setCodeText("123456");
    runToEnd(state->verifyCode());
    ASSERT_TRUE(state->error());
    EXPECT_EQ(state->error()->kind(), c.kind);
    EXPECT_EQ(state->codeText(), c.left);
    EXPECT_TRUE(state->codeStep());  // the challenge stays
    EXPECT_TRUE(pendingStored());    // and its record
    EXPECT_FALSE(state->busy());
  }
}

TEST_F(TelegramLoginStateTest, AShortCodeIsNotSent) {
  storePending("telegram", 6, kStart, kStart + 600'000);
  auto state = make();
  state->setCodeText("12345");
  // Five of six digits: submit() stops at the length check and explains, and the notifier is never
  // called.
  state->submit();
  EXPECT_TRUE(notifier_->verified.empty());
  EXPECT_EQ(state->errorText(), "Enter the six digits from the bot's message.");
}

TEST_F(TelegramLoginStateTest, AVerifiedCodeDropsTheRecordAlsoWhenTheScreenHasGone) {
  storePending("telegram", 6, kStart, kStart + 600'000);
  notifier_->hold.close();
  auto state = make();
  state->setCodeText("123456");
  state->verify();
  ASSERT_EQ(notifier_->verified.size(), 1u);
  EXPECT_EQ(notifier_->verified[0].challenge, "ch-1");
  EXPECT_EQ(notifier_->verified[0].code, "123456");
  state.reset();  // the gate replaces the screen once signed in
  // The check succeeds only after the state is gone, and the record must still be removed. A login
  // request answered that late changes nothing in the store, but here a used challenge would come
  // back at the next start.
  notifier_->hold.open();
  EXPECT_FALSE(pendingStored());
}

TEST_F(TelegramLoginStateTest, ADiscoveryWithdrawingEmailLeavesAnEmailCodeStep) {
  api_->methods = LoginMethods{true, false};
  storePending("email", 6, kStart, kStart + 600'000);
  auto state = make();
  ASSERT_TRUE(state->emailCode());
  // The change is noticed only by the next periodic discovery, which the 300 s below bring about.
  api_->methods = LoginMethods{false, false};
  clock_.advance(300s);
  EXPECT_FALSE(state->codeStep());
  // The address is cleared as well, unlike after changeId(), because an e-mail is no longer a
  // login that can be used.
  EXPECT_EQ(state->loginText(), "");
  EXPECT_FALSE(pendingStored());
}

TEST_F(TelegramLoginStateTest, PastingTakesTheLoginOrExplainsAndALanguageChangeRewordsTheMessage) {
  auto state = make();
  // The ID is picked out of the surrounding words, so a whole message can be pasted.
  clipboard_ = "Your ID: 123456789";
  state->pasteLogin();
  EXPECT_EQ(state->loginText(), "123456789");
  EXPECT_FALSE(state->hasError());

  clipboard_.clear();
  state->pasteLogin();
  EXPECT_EQ(state->errorText(), "Enter Telegram ID.");
  int redraws = 0;
  QObject::connect(state.get(), &TelegramLoginState::changed, [&redraws] { ++redraws; });
  // Goes through the provider and not through setCurrentLang(), so the state hears of the change,
  // redraws, and words the error it already holds anew.
  providers_.read(appLangProvider).choose(AppLang::ru);
  EXPECT_GE(redraws, 1);
  EXPECT_EQ(state->errorText(), "Введите Telegram ID.");
}

TEST_F(TelegramLoginStateTest, ABotThatCannotBeOpenedIsASnackWhileTheScreenLasts) {
  testing::FakeLauncher launcher(testing::FakeLauncher::Answer::refused);
  // Created before the bot is opened, since a spy records only signals emitted after it is
  // connected.
  QSignalSpy snacks(&SnackHost::instance(), &SnackHost::shown);
  auto state = make();
  ASSERT_TRUE(runToEnd(state->restored()).value);
  state->openBot();
  EXPECT_EQ(launcher.links, std::vector<QUrl>{kaloBotLink()});
  ASSERT_EQ(snacks.count(), 1);
  EXPECT_EQ(snacks.at(0).at(0).toString(), couldNotOpenTelegramText());
  EXPECT_FALSE(state->hasError());  // the message line stays as it was

  // The screen goes while the launcher is still at it: nothing to say.
  launcher.hold.close();
  state->openBot();
  ASSERT_EQ(launcher.links.size(), 2u);
  state.reset();
  launcher.hold.open();
  // Shows that the second launch did get its answer. The unchanged snack count below is therefore
  // due to the missing screen and not to a launch still waiting.
  EXPECT_EQ(launcher.answered, 2);
  EXPECT_EQ(snacks.count(), 1);
}

}  // namespace
}  // namespace kalo::app
