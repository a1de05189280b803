/*
 * Runs AuthApi against a local HTTP service and checks both sides of a call: the request it sends
 * and what it makes of the reply. A typical test sets an answer for a path, runs the task to its
 * end, then looks at the outcome's value or exception and at the recorded request. Refusals and
 * lost connections of the code exchange and the refresh surface as AuthApiException, replies of
 * the wrong shape as ApiBodyError, and discovery has errors of its own. Sign-out reports no
 * failure and is tested for its time limit, on the real clock and on a virtual one.
 */
#include "app/core/auth/auth_api.h"

#include "app/core/device/device_info_collector.h"
#include "app/core/storage/preferences.h"
#include "app/features/android_auto/sign_in/sign_in_texts.h"
#include "tests/app/support/standin_api.h"
#include "tests/app/support/waits.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>

namespace kalo::app {
namespace {

using namespace std::chrono_literals;
using testing::runToEnd;
using testing::thrownAs;

constexpr char kChallenge[] = R"({"challenge_id":"c-1","resend_after_seconds":30,"expires_in_seconds":300})";
// A complete sign-in reply. Its null `email` and `name` are allowed values; the token cases parse
// this text and replace just the two tokens.
constexpr char kVerified[] =
    R"({"access_token":"h.p.s","refresh_token":"r-1","expires_in":900,)"
    R"("account":{"id":42,"email":null,"email_verified":false,"locale":"ru","has_telegram":true},)"
    R"("device":{"id":7,"platform":"windows","name":null}})";
// Both tokens differ from those in kVerified, so a test can tell the new pair from the old one.
constexpr char kRefreshed[] = R"({"access_token":"h.p.t","refresh_token":"r-2","expires_in":900})";

// Sets `done` only when the task ends without an exception; a task that fails leaves it false.
QCoro::Task<> markDone(QCoro::Task<> task, bool* done) {
  co_await std::move(task);
  *done = true;
}

using testing::runUntil;

// Adds the AuthApi under test and a reader for refusals to the fixture that owns the service and
// the providers.
class AuthApiTest : public testing::StandinApiTest {
 protected:
  // Comes from the provider container, so it is wired the way the container wires it. Tests that
  // need another client build their own AuthApi around it.
  AuthApi& api() { return providers_.read(authApiProvider); }

  // When the call did not fail as expected, this records a test failure and returns a fallback
  // refusal, so the loops over cases can go on without checking for a missing exception.
  template <class T>
  static AuthApiException refusalOf(const testing::Outcome<T>& outcome) {
    auto error = thrownAs<AuthApiException>(outcome);
    if (!error) {
      ADD_FAILURE() << "did not fail with an AuthApiException";
      return AuthApiException(AuthErrorCode::unknown, "none");
    }
    return *error;
  }
};

// A telegram login made of digits goes out as the number `telegram_id`, so "007" becomes 7.
// Otherwise it is a username that loses one leading @, so "@@john" becomes "@john". An email login
// is sent untouched, capitals included, and "12345" stays a text there.
TEST_F(AuthApiTest, CodeRequestBodiesFollowTheMethodAndTheLogin) {
  answer("/v1/auth/tolva/otp/request", 200, kChallenge);
  answer("/v1/auth/telegram/otp/request", 200, kChallenge);
  struct Case {
    LoginMethod method;
    const char* login;
    const char* path;
    const char* body;  // exactly as sent
  };
  const Case cases[] = {
      {LoginMethod::telegram, "@john", "/v1/auth/telegram/otp/request", R"({"username":"john"})"},
      {LoginMethod::telegram, "@@john", "/v1/auth/telegram/otp/request", R"({"username":"@john"})"},
      {LoginMethod::telegram, "007", "/v1/auth/telegram/otp/request", R"({"telegram_id":7})"},
      {LoginMethod::telegram, "9223372036854775807", "/v1/auth/telegram/otp/request",
       R"({"telegram_id":9223372036854775807})"},
      {LoginMethod::email, "Ann@Example.org", "/v1/auth/tolva/otp/request", R"({"email":"Ann@Example.org"})"},
      {LoginMethod::email, "12345", "/v1/auth/tolva/otp/request", R"({"email":"12345"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.login);
    auto outcome = runToEnd(api().requestLoginCode(c.method, QString::fromUtf8(c.login)));
    ASSERT_TRUE(outcome.value);
    // kChallenge names no code length, so the 6 is the default; 300, "c-1" and 30 come from the
    // reply.
    EXPECT_EQ(*outcome.value, (LoginChallenge{6, 300, "c-1", 30}));
    nlohmann::json record = onlyRequestTo(c.path);
    EXPECT_EQ(record["method"], "POST");
    EXPECT_EQ(record["body"], c.body);
    EXPECT_EQ(headerOf(record, "Content-Type"), "application/json");
    // The capabilities go with the verify request; asking for a code must not send them.
    EXPECT_EQ(headerOf(record, kAutoCapabilitiesHeader), std::nullopt);
  }
}

// The test above sends 9223372036854775807, the largest signed 64-bit number. One more must
// neither wrap round to another id nor turn into a username.
TEST_F(AuthApiTest, ATelegramIdBeyondSignedSixtyFourBitsIsRefusedBeforeSending) {
  auto outcome = runToEnd(api().requestLoginCode(LoginMethod::telegram, "9223372036854775808"));
  EXPECT_TRUE(thrownAs<std::invalid_argument>(outcome));
  // The error alone would not show when it was raised; an empty request list proves that nothing
  // was sent.
  EXPECT_TRUE(service_.requests().empty());
}

// A length of 4 counts only as a number in an email reply: 8, the text "4" and a telegram reply
// all fall back to 6 digits. A missing or null lifetime reads as 600 seconds, while 90 stays 90.
TEST_F(AuthApiTest, FourDigitsOnlyForEmailCodesThatSaySoAndTenMinutesWithoutALifetime) {
  struct Case {
    LoginMethod method;
    const char* reply;
    int digits;
    std::int64_t expiresIn;
  };
  const Case cases[] = {
      {LoginMethod::email, R"({"challenge_id":"c","resend_after_seconds":1,"code_length":4})", 4, 600},
      {LoginMethod::telegram, R"({"challenge_id":"c","resend_after_seconds":1,"code_length":4})", 6, 600},
      {LoginMethod::email, R"({"challenge_id":"c","resend_after_seconds":1,"code_length":8})", 6, 600},
      {LoginMethod::email, R"({"challenge_id":"c","resend_after_seconds":1,"code_length":"4"})", 6, 600},
      {LoginMethod::email, R"({"challenge_id":"c","resend_after_seconds":1})", 6, 600},
      {LoginMethod::email, R"({"challenge_id":"c","resend_after_seconds":1,"expires_in_seconds":null})", 6, 600},
      {LoginMethod::email, R"({"challenge_id":"c","resend_after_seconds":1,"expires_in_seconds":90})", 6, 90},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reply);
    // The answer has to be set on the path that the row's method will call.
    answer(c.method == LoginMethod::email ? "/v1/auth/tolva/otp/request" : "/v1/auth/telegram/otp/request", 200,
           c.reply);
    // "1" is a valid login for both methods: an address text for email, a numeric id for telegram.
    auto outcome = runToEnd(api().requestLoginCode(c.method, "1"));
    ASSERT_TRUE(outcome.value);
    EXPECT_EQ(outcome.value->digits, c.digits);
    EXPECT_EQ(outcome.value->expiresIn, c.expiresIn);
  }
}

TEST_F(AuthApiTest, VerifySendsTheCapabilitiesAndTheClippedDeviceRecord) {
  answer("/v1/auth/tolva/otp/verify", 200, kVerified);
  // 70 code points; the 64th is a surrogate pair, kept whole.
  const QString smile = QString::fromUtf8("\xF0\x9F\x98\x80");
  // 63 + 1 + 6 gives 70 code points but 71 UTF-16 units, because the smile takes two. Clipping at
  // 64 units would keep only half of the pair; clipping at 64 code points keeps it whole.
  const QString computer = QString(63, QLatin1Char('a')) + smile + QStringLiteral("bcdefg");
  QTemporaryDir data;
  DeviceInfoCollector collector([&data] { return Preferences::open(data.path()); },
                                [&computer] {
                                  return platform::DeviceInfo{computer.toStdString(), "Windows 10", 0};
                                });
  // Collected once and kept, so that the install id compared below is the one that was sent.
  const DeviceInfoPayload device = collector.collect();

  auto outcome = runToEnd(api().verifyLoginCode(LoginMethod::email, "c-1", "1234", device));
  ASSERT_TRUE(outcome.value);
  EXPECT_EQ(outcome.value->accessToken, "h.p.s");
  EXPECT_EQ(outcome.value->refreshToken, "r-1");
  // The null email of the reply reads as an empty text, not as an error.
  EXPECT_EQ(outcome.value->account, (Account{42, "", false, true}));

  nlohmann::json record = onlyRequestTo("/v1/auth/tolva/otp/verify");
  // The whole value is compared, so adding, dropping or reordering a capability changes this
  // expectation too.
  EXPECT_EQ(headerOf(record, kAutoCapabilitiesHeader), "awg31-v1, ss-v1, route-info-v1, load-v1");
  const auto body = nlohmann::ordered_json::parse(record["body"].get<std::string>());
  EXPECT_EQ(body["challenge_id"], "c-1");
  EXPECT_EQ(body["code"], "1234");
  // 63 letters and the smile make 64 code points; the six letters after them are gone.
  const std::string clipped = (QString(63, QLatin1Char('a')) + smile).toStdString();
  EXPECT_EQ(body["device"]["device_model"], clipped);
  EXPECT_EQ(body["device"]["name"], clipped);
  EXPECT_EQ(body["device"]["platform"], "windows");
  // The source above reports "Windows 10" and the sent text has another "Windows " before it, so
  // the doubled word is expected.
  EXPECT_EQ(body["device"]["os_version"], "Windows Windows 10");
  EXPECT_EQ(body["device"]["install_id"], device.installId.toStdString());
}

// Details are taken only from a `detail` that is an object. A text detail, an HTML page, a list or
// an empty body gives `unknown` with "Unknown error", and null members count as missing. Codes are
// matched with their case, so "otp_wrong" is unknown. The HTTP status is carried in every row,
// even when it is 200.
TEST_F(AuthApiTest, RefusalsCarryTheStatusAndTheDetailsTheBodyHas) {
  struct Case {
    int status;
    const char* body;
    AuthErrorCode code;
    const char* message;
    std::optional<std::int64_t> retryAfter;
    // The expected toString, or null where the row does not check it.
    const char* text;
  };
  const Case cases[] = {
      {429, R"({"detail":{"code":"OTP_COOLDOWN","retry_after_seconds":42,"message":"Wait"}})",
       AuthErrorCode::otpCooldown, "Wait", 42, "AuthApiException(AuthErrorCode.otpCooldown, Wait)"},
      {400, R"({"detail":"x"})", AuthErrorCode::unknown, "Unknown error", std::nullopt,
       "AuthApiException(AuthErrorCode.unknown, Unknown error)"},
      {400, R"({"detail":{"code":"OTP_WRONG","message":null,"retry_after_seconds":null}})", AuthErrorCode::otpWrong,
       "Unknown error", std::nullopt, "AuthApiException(AuthErrorCode.otpWrong, Unknown error)"},
      {403, R"({"detail":{"code":"otp_wrong"}})", AuthErrorCode::unknown, "Unknown error", std::nullopt, nullptr},
      {502, "<html>bad gateway</html>", AuthErrorCode::unknown, "Unknown error", std::nullopt, nullptr},
      {200, "[]", AuthErrorCode::unknown, "Unknown error", std::nullopt, nullptr},
      {200, "", AuthErrorCode::unknown, "Unknown error", std::nullopt, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.status) + " " + c.body);
    answer("/v1/auth/telegram/otp/request", c.status, c.body);
    answer("/v1/auth/refresh", c.status, c.body);
    std::vector<AuthApiException> refusals{refusalOf(runToEnd(api().requestLoginCode(LoginMethod::telegram, "@a")))};
    // A refresh answered 200 with a list is a body error and not a refusal, as the test of wrong
    // shapes below shows, so refresh joins in for the error statuses only.
    if (c.status != 200) refusals.push_back(refusalOf(runToEnd(api().refresh("r"))));
    for (const AuthApiException& refusal : refusals) {
      EXPECT_EQ(refusal.code(), c.code);
      EXPECT_EQ(refusal.message(), c.message);
      EXPECT_EQ(refusal.retryAfterSeconds(), c.retryAfter);
      EXPECT_EQ(refusal.statusCode(), c.status);
      if (c.text != nullptr) {
        EXPECT_EQ(refusal.toString(), c.text);
      }
    }
  }
}

// The match covers the whole code: a trailing blank already makes "OTP_WRONG " unknown, and so
// does an empty code.
TEST_F(AuthApiTest, EveryServerCodeNamesItsMemberExactly) {
  const std::pair<const char*, AuthErrorCode> codes[] = {
      {"OTP_WRONG", AuthErrorCode::otpWrong},
      {"OTP_EXPIRED", AuthErrorCode::otpExpired},
      {"OTP_EXHAUSTED", AuthErrorCode::otpExhausted},
      {"OTP_COOLDOWN", AuthErrorCode::otpCooldown},
      {"TOLVA_EMAIL_TOO_LONG", AuthErrorCode::tolvaEmailTooLong},
      {"BOT_START_REQUIRED", AuthErrorCode::botStartRequired},
      {"EMAIL_SEND_FAILED", AuthErrorCode::emailSendFailed},
      {"REFRESH_INVALID", AuthErrorCode::refreshInvalid},
      {"ACCOUNT_INACTIVE", AuthErrorCode::accountInactive},
      {"OTP_WRONG ", AuthErrorCode::unknown},
      {"", AuthErrorCode::unknown},
  };
  for (const auto& [server, code] : codes) {
    SCOPED_TRACE(server);
    const QByteArray body = QByteArray(R"({"detail":{"code":")") + server + R"("}})";
    // The status is the same 401 for each row, so the member can only come from the code in the
    // body. Calling mapError directly needs no request.
    EXPECT_EQ(AuthApi::mapError(401, body).code(), code);
  }
  EXPECT_EQ(AuthApiException(AuthErrorCode::tolvaEmailTooLong, "m").toString(),
            "AuthApiException(AuthErrorCode.tolvaEmailTooLong, m)");
}

// Covers missing members and members of another type, in successful replies as well as in the
// `detail` of error replies. A null code or message is tolerated in the refusal cases above, but a
// number or a list in its place is a body error.
TEST_F(AuthApiTest, AReplyOfTheWrongShapeIsABodyErrorNotARefusal) {
  struct Case {
    const char* name;
    const char* path;
    int status;
    const char* body;
    // The three calls return different types; `discarded` brings them to one, so that a single
    // field can hold any of them.
    std::function<testing::Outcome<bool>()> call;
  };
  auto request = [this] { return runToEnd(testing::discarded(api().requestLoginCode(LoginMethod::email, "a@b.c"))); };
  auto verify = [this] {
    return runToEnd(
        testing::discarded(api().verifyLoginCode(LoginMethod::telegram, "c", "123456", DeviceInfoPayload{})));
  };
  auto refresh = [this] { return runToEnd(testing::discarded(api().refresh("r"))); };
  const Case cases[] = {
      {"no challenge id", "/v1/auth/tolva/otp/request", 200, R"({"resend_after_seconds":30})", request},
      {"resend wait as text", "/v1/auth/tolva/otp/request", 200, R"({"challenge_id":"c","resend_after_seconds":"30"})",
       request},
      {"lifetime as float", "/v1/auth/tolva/otp/request", 200,
       R"({"challenge_id":"c","resend_after_seconds":30,"expires_in_seconds":1.5})", request},
      {"error code a number", "/v1/auth/tolva/otp/request", 400, R"({"detail":{"code":5}})", request},
      {"error message a list", "/v1/auth/tolva/otp/request", 400, R"({"detail":{"message":[]}})", request},
      {"retry time as text", "/v1/auth/tolva/otp/request", 429, R"({"detail":{"retry_after_seconds":"5"}})", request},
      {"account without telegram flag", "/v1/auth/telegram/otp/verify", 200,
       R"({"access_token":"h.p.s","refresh_token":"r","expires_in":1,)"
       R"("account":{"id":1,"email":"e","email_verified":true,"locale":"en"},"device":{"id":1,"platform":"w"}})",
       verify},
      {"device id as text", "/v1/auth/telegram/otp/verify", 200,
       R"({"access_token":"h.p.s","refresh_token":"r","expires_in":1,"account":{"id":1,"email":"e",)"
       R"("email_verified":true,"locale":"en","has_telegram":false},"device":{"id":"1","platform":"w"}})",
       verify},
      {"refresh without lifetime", "/v1/auth/refresh", 200, R"({"access_token":"h.p.s","refresh_token":"r"})", refresh},
      {"refresh reply a list", "/v1/auth/refresh", 200, "[]", refresh},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The answer is set just before the call, because several rows use the same path with
    // different bodies.
    answer(c.path, c.status, c.body);
    auto outcome = c.call();
    EXPECT_TRUE(thrownAs<ApiBodyError>(outcome));
    EXPECT_FALSE(thrownAs<AuthApiException>(outcome));
  }
}

// Absent and null are different things here: a null email reads as an empty text and a null device
// name is accepted, while leaving either member out is a body error.
TEST(AuthReplyObjects, TheAccountEmailAndTheDeviceNameMustBePresentAndMayBeNull) {
  struct Case {
    const char* name;
    const char* account;  // with its `email` member, if any
    const char* device;   // with its `name` member, if any
    const char* email;    // the account's address; none: a body error
    bool deviceRead;
  };
  const Case cases[] = {
      {"present texts", R"("email":"a@b.c",)", R"("name":"Desk",)", "a@b.c", true},
      {"present nulls", R"("email":null,)", R"("name":null,)", "", true},
      {"absent", "", "", nullptr, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The fragment brings its own trailing comma, so an empty one still leaves valid JSON, just
    // without the member.
    const ApiObject account = readApiObject(QByteArray(R"({"id":1,)") + c.account +
                                            R"("email_verified":false,"locale":"en","has_telegram":true})");
    const ApiObject device = readApiObject(QByteArray(R"({"id":7,)") + c.device + R"("platform":"windows"})");
    if (c.email) {
      EXPECT_EQ(readAccountObject(account).email, c.email);
    } else {
      EXPECT_THROW(readAccountObject(account), ApiBodyError);
    }
    if (c.deviceRead) {
      EXPECT_NO_THROW(DeviceInfo::fromJson(device));
    } else {
      EXPECT_THROW(DeviceInfo::fromJson(device), ApiBodyError);
    }
  }
}

// An access token must be three non-empty parts joined by dots, written in the letters of URL-safe
// base64 without padding. A refresh token may hold other text, blanks and letters beyond ASCII
// included, but no control characters. Verify and refresh must judge the same pair alike.
TEST_F(AuthApiTest, TokensOfAnotherFormAreBodyErrorsOfVerifyAndRefresh) {
  struct Case {
    const char* name;
    std::string access;
    // A std::string rather than a C string, because one row holds a NUL byte; that row passes the
    // length 2 so that the byte is kept.
    std::string refresh;
    bool taken;
  };
  const Case cases[] = {
      {"both alphabets' extra letters", "aGVh-ZA.cGF5_bG9hZA.c2lnbg", "r-1", true},
      {"a refresh token of any other text", "h.p.s", "r 1/+=~\xC3\xA4", true},
      {"two parts", "h.p", "r", false},
      {"four parts", "h.p.s.x", "r", false},
      {"an empty first part", ".p.s", "r", false},
      {"an empty middle part", "h..s", "r", false},
      {"an empty last part", "h.p.", "r", false},
      {"empty", "", "r", false},
      {"a plus of standard base64", "h.p+.s", "r", false},
      {"a slash of standard base64", "h.p/.s", "r", false},
      {"padding", "h.cA==.s", "r", false},
      {"a blank", "h.p s.s", "r", false},
      {"a line break at the end", "h.p.s\r\n", "r", false},
      {"a letter beyond ASCII", "h.p\xC3\xA4.s", "r", false},
      {"refresh: CR LF", "h.p.s", "r\r\n1", false},
      {"refresh: LF at the end", "h.p.s", "r\n", false},
      {"refresh: TAB", "h.p.s", "r\t1", false},
      {"refresh: NUL", "h.p.s", std::string("r\0", 2), false},
      {"refresh: ESC", "h.p.s", "\x1B[0m", false},
      {"refresh: DEL", "h.p.s", "r\x7F", false},
      {"refresh: a C1 control", "h.p.s", "r\xC2\x85", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    nlohmann::json verified = nlohmann::json::parse(kVerified);
    nlohmann::json refreshed = nlohmann::json::parse(kRefreshed);
    for (nlohmann::json* reply : {&verified, &refreshed}) {
      (*reply)["access_token"] = c.access;
      (*reply)["refresh_token"] = c.refresh;
    }
    // `dump` escapes control characters, so the reply stays valid JSON and the refusal comes from
    // the token's content, not from a failed parse.
    answer("/v1/auth/telegram/otp/verify", 200, verified.dump());
    answer("/v1/auth/refresh", 200, refreshed.dump());
    auto verify = runToEnd(api().verifyLoginCode(LoginMethod::telegram, "c", "123456", DeviceInfoPayload{}));
    auto refresh = runToEnd(api().refresh("r"));
    if (c.taken) {
      ASSERT_TRUE(verify.value);
      ASSERT_TRUE(refresh.value);
      // Accepted tokens must come through unchanged; nothing is trimmed or re-encoded on the way.
      for (const auto& [access, refreshToken] : {std::pair(verify.value->accessToken, verify.value->refreshToken),
                                                 std::pair(refresh.value->accessToken, refresh.value->refreshToken)}) {
        EXPECT_EQ(access.toStdString(), c.access);
        EXPECT_EQ(refreshToken.toStdString(), c.refresh);
      }
    } else {
      EXPECT_TRUE(thrownAs<ApiBodyError>(verify));
      EXPECT_TRUE(thrownAs<ApiBodyError>(refresh));
    }
  }
}

// Once a status has arrived, the failure keeps it and has the code `unknown`, even if the rest of
// the answer cannot be used. `network` is left for calls that got no answer at all. The user's
// text follows the status: 502 speaks of a temporary outage, while the 429 whose body was not read
// gets the general text with its number.
TEST_F(AuthApiTest, AnAnswerThatCameButWasRefusedIsAFailedSignInWithItsStatus) {
  // The texts compared below are English, so the interface language is fixed first.
  setCurrentLang(AppLang::en);
  // The header's value contains a line break, so the response head gains a line without a colon,
  // which makes it malformed.
  const nlohmann::json brokenHead = nlohmann::json::array({nlohmann::json::array({"X-Broken", "a\r\nno colon"})});
  const std::int64_t overLimit = 8'388'608;  // the client's body limit: with the body before them, over it
  const char* failed = "Sign-in failed (error 200). Please try again, and if it happens again, contact support.";
  const char* noConnection = "No connection to the server. Check your internet.";
  struct Case {
    const char* name;
    nlohmann::json rule;  // without a path; none: nothing listens
    std::optional<int> status;
    const char* text;
  };
  const Case cases[] = {
      {"a body over the limit", {{"status", 200}, {"body", kChallenge}, {"extraBodyBytes", overLimit}}, 200, failed},
      {"a refusal over the limit, whose code is not read",
       {{"status", 429}, {"body", R"({"detail":{"code":"OTP_COOLDOWN"}})"}, {"extraBodyBytes", overLimit}},
       429,
       "Sign-in failed (error 429). Please try again, and if it happens again, contact support."},
      {"a malformed head", {{"status", 200}, {"headers", brokenHead}, {"body", kChallenge}}, 200, failed},
      {"a malformed head of a gateway error",
       {{"status", 502}, {"headers", brokenHead}},
       502,
       "Sign-in is temporarily unavailable (error 502). Please try again later."},
      {"a connection dropped without an answer", {{"drop", true}}, std::nullopt, noConnection},
      {"no connection", nullptr, std::nullopt, noConnection},
  };
  // Used for the row without a rule, where the connection itself has to fail.
  const http::TestRouting refused = refusedRouting();
  auto refusedClient = client(refused);
  AuthApi offline(*refusedClient);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AuthApi& calling = c.rule.is_null() ? offline : api();
    // Asking for a code and verifying it must report the same failure in the same words.
    for (const char* path : {"/v1/auth/telegram/otp/request", "/v1/auth/telegram/otp/verify"}) {
      SCOPED_TRACE(path);
      if (!c.rule.is_null()) {
        // Copied because the row serves both paths and each pass sets its own.
        nlohmann::json rule = c.rule;
        rule["path"] = path;
        service_.rule(rule);
      }
      const bool verify = std::string_view(path).ends_with("verify");
      const AuthApiException failure =
          verify ? refusalOf(runToEnd(calling.verifyLoginCode(LoginMethod::telegram, "c", "1", DeviceInfoPayload{})))
                 : refusalOf(runToEnd(calling.requestLoginCode(LoginMethod::telegram, "@a")));
      // The presence of a status decides the code: with one an answer came, without one the
      // connection failed.
      EXPECT_EQ(failure.code(), c.status ? AuthErrorCode::unknown : AuthErrorCode::network);
      EXPECT_EQ(failure.statusCode(), c.status);
      EXPECT_EQ(message(failure).text(), QString::fromUtf8(c.text));
    }
  }
}

// "r-1" goes out and "r-2" comes back, so a result that merely echoed the sent token would fail.
TEST_F(AuthApiTest, RefreshSendsTheTokenAndReadsTheNewPair) {
  answer("/v1/auth/refresh", 200, kRefreshed);
  auto outcome = runToEnd(api().refresh("r-1"));
  ASSERT_TRUE(outcome.value);
  EXPECT_EQ(outcome.value->accessToken, "h.p.t");
  EXPECT_EQ(outcome.value->refreshToken, "r-2");
  nlohmann::json record = onlyRequestTo("/v1/auth/refresh");
  EXPECT_EQ(record["body"], R"({"refresh_token":"r-1"})");
  EXPECT_EQ(headerOf(record, "Content-Type"), "application/json");
}

// Email login needs both `email` and `tolva_otp`, telegram login needs `telegram_username`, each
// as the JSON value true; the text "true" and the number 1 do not count. A 200 with an unreadable
// body offers nothing instead of failing. So does a 404, even when its body says true throughout.
TEST_F(AuthApiTest, DiscoveryTakesOnlyExactTrue) {
  struct Case {
    int status;
    const char* body;
    LoginMethods methods;
  };
  const Case cases[] = {
      {200, R"({"email":true,"tolva_otp":true,"telegram_username":true})", {true, true}},
      {200, R"({"email":false,"tolva_otp":true,"telegram_username":false})", {false, false}},
      {200, R"({"tolva_otp":true})", {false, false}},
      {200, R"({"email":true})", {false, false}},
      {200, R"({"email":"true","tolva_otp":1,"telegram_username":null})", {false, false}},
      {200, "[true]", {false, false}},
      {200, "not json", {false, false}},
      {404, R"({"email":true,"tolva_otp":true,"telegram_username":true})", {false, false}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.status) + " " + c.body);
    answer("/v1/auth/methods", c.status, c.body);
    auto outcome = runToEnd(api().loginMethods());
    ASSERT_TRUE(outcome.value);
    EXPECT_EQ(*outcome.value, c.methods);
  }
  // These statuses are errors and not an empty offer, so a caller can tell "no methods" from
  // "could not ask". That includes 204, although it is a success status.
  for (int status : {500, 204, 401}) {
    SCOPED_TRACE(status);
    answer("/v1/auth/methods", status, "{}");
    auto error = thrownAs<AuthStateError>(runToEnd(api().loginMethods()));
    ASSERT_TRUE(error);
    EXPECT_STREQ(error->what(), "Login method discovery is unavailable");
  }

  // A client whose status check refuses: a 404 it carries still offers
  // nothing, any other passes on as it is.
  auto refuses404 = testing::refusingClient(404);
  EXPECT_EQ(runToEnd(AuthApi(*refuses404).loginMethods()).value, LoginMethods{});
  auto refuses500 = testing::refusingClient(500);
  // A 500 that the client itself raises stays an HttpClientError and is not turned into the
  // AuthStateError expected above.
  auto passed = thrownAs<HttpClientError>(runToEnd(AuthApi(*refuses500).loginMethods()));
  ASSERT_TRUE(passed);
  EXPECT_EQ(passed->type(), HttpClientError::Type::badResponse);
}

TEST_F(AuthApiTest, NoConnectionIsANetworkFailure) {
  const http::TestRouting refused = refusedRouting();
  auto refusedClient = client(refused);
  AuthApi offline(*refusedClient);

  // The code exchange says so in the interface language.
  const std::pair<AppLang, const char*> texts[] = {
      {AppLang::ru, "Нет связи с сервером."},
      {AppLang::en, "No connection to the server."},
      {AppLang::zh, "无法连接服务器。"},
  };
  for (const auto& [lang, text] : texts) {
    // Set before the calls, because the message is already in the interface language when the
    // exception arrives.
    setCurrentLang(lang);
    for (AuthApiException failure :
         {refusalOf(runToEnd(offline.requestLoginCode(LoginMethod::email, "a@b.c"))),
          refusalOf(runToEnd(offline.verifyLoginCode(LoginMethod::telegram, "c", "1", DeviceInfoPayload{})))}) {
      EXPECT_EQ(failure.code(), AuthErrorCode::network);
      EXPECT_EQ(failure.message(), QString::fromUtf8(text));
      EXPECT_EQ(failure.statusCode(), std::nullopt);
    }
  }
  // Discovery does not wrap a lost connection: the client's own error comes through, not an
  // AuthApiException.
  EXPECT_TRUE(thrownAs<HttpClientError>(runToEnd(offline.loginMethods())));

  // A refresh keeps the transport's own words, or says "Network error".
  AuthApiException lost = refusalOf(runToEnd(offline.refresh("r")));
  EXPECT_EQ(lost.code(), AuthErrorCode::network);
  EXPECT_FALSE(lost.message().isEmpty());
  // The loop above ended with Chinese, so this is the text a translated message would have; a
  // refresh must not use it.
  EXPECT_NE(lost.message(), QString::fromUtf8(texts[2].second));
  EXPECT_EQ(lost.statusCode(), std::nullopt);
  // The transport's words are passed on as they are; only an empty message is replaced, so the
  // failure always has a text.
  for (const auto& [said, message] : {std::pair<std::string, QString>{"reset by peer", "reset by peer"},
                                      std::pair<std::string, QString>{"", "Network error"}}) {
    auto failing = testing::failingClient(said);
    AuthApiException failure = refusalOf(runToEnd(AuthApi(*failing).refresh("r")));
    EXPECT_EQ(failure.code(), AuthErrorCode::network);
    EXPECT_EQ(failure.message(), message);
  }
}

// The service holds its answer back for 10 seconds, so the call can only end by its own limit. The
// bounds of 2.5 and 5 seconds leave room for a slow machine and still rule out that it waited for
// the answer.
TEST_F(AuthApiTest, SignOutSendsTheBearerTokenAndEndsWithinAboutThreeSeconds) {
  service_.rule({{"path", "/v1/auth/logout"}, {"delayMs", 10000}});
  QElapsedTimer took;
  took.start();
  auto silent = runToEnd(testing::ended(api().signOutThisDevice("h.p.s")));
  EXPECT_TRUE(silent.value);
  EXPECT_GE(took.elapsed(), 2500);
  EXPECT_LE(took.elapsed(), 5000);
  nlohmann::json record = onlyRequestTo("/v1/auth/logout");
  EXPECT_EQ(record["method"], "POST");
  EXPECT_EQ(headerOf(record, "Authorization"), "Bearer h.p.s");
  // Nothing is sent in the body, and so no content type either.
  EXPECT_EQ(record["body"], "");
  EXPECT_EQ(headerOf(record, "Content-Type"), std::nullopt);

  // Refusals and transport failures end it at once, without an error.
  answer("/v1/auth/logout", 500, R"({"detail":{"code":"OTP_WRONG"}})");
  const http::TestRouting refused = refusedRouting();
  auto refusedClient = client(refused);
  AuthApi offline(*refusedClient);
  // The first call meets the 500 set above, the second a refused connection.
  for (AuthApi* signingOut : {&api(), &offline}) {
    took.restart();
    EXPECT_TRUE(runToEnd(testing::ended(signingOut->signOutThisDevice("t"))).value);
    // Less than 2 seconds shows that neither call sat out the limit of about 3 seconds.
    EXPECT_LT(took.elapsed(), 2000);
  }
}

// Real time is used only to let the request and the event loop move; the limit itself is counted
// on the virtual clock, which lets the test hit it to the millisecond.
TEST_F(AuthApiTest, SignOutLimitRunsOnTheAppClock) {
  service_.rule({{"path", "/v1/auth/logout"}, {"delayMs", 10000}});
  VirtualClock clock;
  // Takes the clock out of AppClock even when an ASSERT leaves the test early. Declared after
  // `clock`, so it is destroyed first and AppClock never points to a clock that is gone.
  struct Installed {
    explicit Installed(AppClock* c) { AppClock::install(c); }
    ~Installed() { AppClock::install(nullptr); }
  } installed(&clock);
  auto virtualClient = client(service_.routing());
  AuthApi api(*virtualClient);

  bool done = false;
  QCoro::Task<> signingOut = markDone(api.signOutThisDevice("t"), &done);
  // Waits for the request to arrive, so that the clock moves while the call is really in flight.
  ASSERT_TRUE(runUntil([this] { return !requestsFor("/v1/auth/logout").empty(); }, 5000));
  clock.advance(2999ms);
  // The 300 ms of real time give a call that ended too early the chance to show it.
  EXPECT_FALSE(runUntil([&done] { return done; }, 300));
  // 2999 + 1 reaches the limit of 3000 ms.
  clock.advance(1ms);
  EXPECT_TRUE(runUntil([&done] { return done; }, 2000));
}

}  // namespace
}  // namespace kalo::app

namespace kalo::app {
namespace {

// A request stage that never lets its request go on.
class StallingStage final : public Interceptor {
 public:
  QCoro::Task<ApiRequest> onRequest(ApiRequest request) override {
    // Suspended before the request is handed back, so the client cannot go on to send it until
    // `release` is called.
    co_await never_;
    co_return request;
  }
  // Lets the stalled requests go on, so that none waits past the test.
  void release() { never_.finish(); }

 private:
  Completion never_;
};

// A request held in a stage never reaches the transport, so a limit that covered only the
// transport would not end this call. The limit has to span the whole sign-out, stages included.
TEST(AuthApiSignOut, EndsAtItsLimitWhateverTheClientsStagesDo) {
  VirtualClock clock;
  AppClock::install(&clock);
  auto client = testing::failingClient("unreachable");
  auto stage = std::make_shared<StallingStage>();
  client->addInterceptor(stage);
  AuthApi api(*client);
  bool done = false;
  auto signingOut = [&]() -> QCoro::Task<> {
    co_await api.signOutThisDevice("t");
    done = true;
  };
  signingOut();
  clock.advance(2999ms);
  EXPECT_FALSE(done);
  clock.advance(1ms);
  EXPECT_TRUE(done);
  // The sign-out has ended, but its request still hangs in the stage. Releasing it and letting
  // pending events run lets that work finish while the client and the clock still exist.
  stage->release();
  QCoreApplication::processEvents();
  AppClock::install(nullptr);
}

}  // namespace
}  // namespace kalo::app
