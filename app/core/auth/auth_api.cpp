/*
 * Talks to the sign-in endpoints and turns their JSON answers into typed results or an
 * AuthApiException. A login takes two calls: requestLoginCode gives a challenge id, and
 * verifyLoginCode sends it back with the code the user typed. Both go through loginOtp, which
 * picks the path and maps failures, while refresh, discovery and sign-out make their own requests.
 * Server refusals are read in mapError, and tokens pass a form check before a result holds them.
 * Nothing is stored here; results go to the caller.
 */
#include "app/core/auth/auth_api.h"

#include "app/core/async/shared_task.h"

#include "app/core/api/api_client.h"
#include "app/core/api/app_api_client.h"
#include "app/core/api/endpoints.h"
#include "app/core/async/cancel_token.h"
#include "app/core/i18n/app_lang.h"
#include "app/core/time/app_clock.h"
#include "common/protocol/formats.h"

#include <QObject>

#include <memory>
#include <utility>

namespace kalo::app {

namespace {

constexpr std::int64_t kDefaultCodeLifetime = 600;  // seconds, when the reply leaves it out

struct ServerCode {
  const char* text;
  AuthErrorCode code;
};
// Matched by exact, case-sensitive text. A server code without a row here ends as `unknown`, and a
// new enum value also needs its case in authErrorCodeName.
constexpr ServerCode kServerCodes[] = {
    {"OTP_WRONG", AuthErrorCode::otpWrong},
    {"OTP_EXPIRED", AuthErrorCode::otpExpired},
    {"OTP_EXHAUSTED", AuthErrorCode::otpExhausted},
    {"OTP_COOLDOWN", AuthErrorCode::otpCooldown},
    {"TOLVA_EMAIL_TOO_LONG", AuthErrorCode::tolvaEmailTooLong},
    {"BOT_START_REQUIRED", AuthErrorCode::botStartRequired},
    {"EMAIL_SEND_FAILED", AuthErrorCode::emailSendFailed},
    {"REFRESH_INVALID", AuthErrorCode::refreshInvalid},
    {"ACCOUNT_INACTIVE", AuthErrorCode::accountInactive},
};

QString unknownErrorText() { return QStringLiteral("Unknown error"); }

// The member is exactly JSON true; anything else, or nothing, is false.
bool isTrue(const ApiObject& object, std::string_view name) {
  std::optional<ApiValue> value = object.optionalValue(name);
  return value && value->isBoolean() && value->boolean();
}

// Takes ASCII digits only, where QChar::isDigit would also accept those of other scripts.
// requestLoginCode uses it to tell a numeric Telegram id from a username, and empty text counts as
// no id.
bool isDigits(const QString& text) {
  if (text.isEmpty()) return false;
  for (QChar c : text) {
    if (c < QLatin1Char('0') || c > QLatin1Char('9')) return false;
  }
  return true;
}

QByteArray jsonBytes(const nlohmann::ordered_json& body) { return QByteArray::fromStdString(body.dump()); }

ApiRequest jsonRequest() {
  ApiRequest request;
  request.setHeader("Content-Type", "application/json");
  return request;
}

AuthApiException noConnection() {
  return AuthApiException(AuthErrorCode::network,
                          tr(QStringLiteral("Нет связи с сервером."), QStringLiteral("No connection to the server."),
                             QStringLiteral("无法连接服务器。")));
}

// The access token of a verify or refresh answer: three base64url parts
// separated by dots. It is stored and sent in a header, so a token of
// another form fails as a body error before anything keeps it.
QString readAccessToken(const ApiObject& reply) {
  QString token = reply.string("access_token");
  if (!protocol::isTokenForm(token.toStdString())) {
    throw ApiBodyError("access_token: expected three base64url parts separated by dots");
  }
  return token;
}

// The refresh token of a verify or refresh answer: opaque, but one that
// holds a control character (a line break, say) fails as a body error
// before anything keeps it.
QString readRefreshToken(const ApiObject& reply) {
  QString token = reply.string("refresh_token");
  for (QChar c : token) {
    // Other_Control is the Unicode category Cc: U+0000 to U+001F and U+007F to U+009F.
    if (c.category() == QChar::Other_Control) throw ApiBodyError("refresh_token: holds a control character");
  }
  return token;
}

// The methods a discovery answer offers.
LoginMethods methodsFrom(const ApiResponse& response) {
  if (response.status == 404) return {};
  // Any status but 200 and 404 throws, so that a failing service is not taken for one that offers
  // no login method.
  if (response.status != 200) throw AuthStateError("Login method discovery is unavailable");
  const std::optional<ApiObject> body = tryReadApiObject(response.body);
  if (!body) return {};
  // E-mail login needs both flags: with "email" true and "tolva_otp" false or absent it is not
  // offered. Telegram depends on its own flag alone.
  return {isTrue(*body, "email") && isTrue(*body, "tolva_otp"), isTrue(*body, "telegram_username")};
}

}  // namespace

QString authErrorCodeName(AuthErrorCode code) {
  switch (code) {
    case AuthErrorCode::otpWrong: return QStringLiteral("otpWrong");
    case AuthErrorCode::otpExpired: return QStringLiteral("otpExpired");
    case AuthErrorCode::otpExhausted: return QStringLiteral("otpExhausted");
    case AuthErrorCode::otpCooldown: return QStringLiteral("otpCooldown");
    case AuthErrorCode::tolvaEmailTooLong: return QStringLiteral("tolvaEmailTooLong");
    case AuthErrorCode::botStartRequired: return QStringLiteral("botStartRequired");
    case AuthErrorCode::emailSendFailed: return QStringLiteral("emailSendFailed");
    case AuthErrorCode::refreshInvalid: return QStringLiteral("refreshInvalid");
    case AuthErrorCode::accountInactive: return QStringLiteral("accountInactive");
    case AuthErrorCode::network: return QStringLiteral("network");
    case AuthErrorCode::unknown: return QStringLiteral("unknown");
  }
  // Reached only by a value outside the enumerators. The switch has no default, which lets the
  // compiler warn when a new enumerator lacks its case.
  return QStringLiteral("unknown");
}

AuthErrorCode authErrorCodeFor(const QString& serverCode) {
  for (const ServerCode& known : kServerCodes) {
    if (serverCode == QLatin1String(known.text)) return known.code;
  }
  return AuthErrorCode::unknown;
}

// `what_` is built by toString, which reads `code_` and `message_`. Members are initialised in the
// order of their declaration, so the class must declare `what_` after those two.
AuthApiException::AuthApiException(AuthErrorCode code, QString message, std::optional<std::int64_t> retryAfterSeconds,
                                   std::optional<int> statusCode)
    : code_(code),
      message_(std::move(message)),
      retryAfterSeconds_(retryAfterSeconds),
      statusCode_(statusCode),
      what_(toString().toStdString()) {}

QString AuthApiException::toString() const {
  return QStringLiteral("AuthApiException(AuthErrorCode.") + authErrorCodeName(code_) + QStringLiteral(", ") +
         message_ + QLatin1Char(')');
}

DeviceInfo DeviceInfo::fromJson(const ApiObject& object) {
  (void)object.integer("id");
  (void)object.string("platform");
  (void)object.nullableString("name");
  // None of the values read above is kept; the calls only put the members through the readers.
  return {};
}

Account readAccountObject(const ApiObject& object) {
  Account account;
  account.id = object.integer("id");
  // An account without an e-mail address gets an empty string, so callers test for emptiness.
  account.email = object.nullableString("email").value_or(QString());
  account.emailVerified = object.boolean("email_verified");
  (void)object.string("locale");
  account.hasTelegram = object.boolean("has_telegram");
  return account;
}

ApiClient& AuthApi::client() const {
  // This is a std::logic_error, so the HttpClientError handlers in the calls below let it through
  // to the caller instead of reporting a network failure.
  if (client_ == nullptr) throw std::logic_error("This sign-in client has no API client");
  return *client_;
}

// Returns the exception and leaves the throw to the caller. It starts from `unknown` and a default
// text, so a body that is no JSON object, or whose "detail" is no object, still gives a usable
// error with its status. For example, a detail of {"code": "OTP_COOLDOWN", "retry_after_seconds":
// 30} gives otpCooldown, 30 and the text "Unknown error", as it has no message.
AuthApiException AuthApi::mapError(int status, const QByteArray& body) {
  std::optional<QString> code;
  std::optional<std::int64_t> retryAfter;
  QString message = unknownErrorText();
  if (std::optional<ApiObject> object = tryReadApiObject(body)) {
    std::optional<ApiValue> detail = object->optionalValue("detail");
    if (detail && detail->isObject()) {
      const ApiObject details = detail->object();
      code = details.optionalString("code");
      retryAfter = details.optionalInteger("retry_after_seconds");
      if (std::optional<QString> text = details.optionalString("message")) message = *text;
    }
  }
  return AuthApiException(code ? authErrorCodeFor(*code) : AuthErrorCode::unknown, std::move(message), retryAfter,
                          status);
}

QCoro::Task<LoginMethods> AuthApi::loginMethods() {
  std::optional<ApiResponse> response;
  try {
    // The request is passed, not defaulted: GCC 12 destroys a default
    // argument's temporary in a co_await expression twice.
    response = co_await client().get(QString::fromLatin1(endpoints::kAuthMethods), ApiRequest());
  } catch (const HttpClientError& error) {
    // A 404 the client's status check refused still says "nothing offered".
    if (!error.response() || error.response()->status != 404) throw;
  }
  // `response` is empty here only after a 404 that came as an exception. One that came as a plain
  // response gives the same result through methodsFrom.
  co_return response ? methodsFrom(*response) : LoginMethods{};
}

QCoro::Task<LoginChallenge> AuthApi::requestLoginCode(LoginMethod method, QString login) {
  nlohmann::ordered_json body = nlohmann::ordered_json::object();
  if (method == LoginMethod::email) {
    body["email"] = login.toStdString();
  } else if (isDigits(login)) {
    bool ok = false;
    const qlonglong id = login.toLongLong(&ok, 10);
    // 9223372036854775807 is the largest id that converts. For 9223372036854775808 toLongLong
    // clears `ok`, and the call ends here before anything is sent.
    if (!ok) throw std::invalid_argument("The Telegram id is beyond the signed 64-bit range");
    body["telegram_id"] = std::int64_t{id};
  } else {
    // Only one leading "@" goes, so "@anna" and "anna" both send "anna". "@123" fails isDigits
    // because of its first character and is sent as the username "123", not as an id.
    if (login.startsWith(QLatin1Char('@'))) login.remove(0, 1);
    body["username"] = login.toStdString();
  }
  const ApiObject reply = co_await loginOtp(method, OtpAction::request, std::move(body));

  LoginChallenge challenge;
  challenge.id = reply.string("challenge_id");
  challenge.resendAfter = reply.integer("resend_after_seconds");
  challenge.expiresIn = reply.optionalInteger("expires_in_seconds").value_or(kDefaultCodeLifetime);
  // Four digits only for e-mail codes that say so; any other length, or a
  // value of another kind, means six.
  const std::optional<ApiValue> length = reply.optionalValue("code_length");
  const bool four = method == LoginMethod::email && length && length->isInteger() && length->integer() == 4;
  challenge.digits = four ? 4 : 6;
  co_return challenge;
}

QCoro::Task<VerifyResult> AuthApi::verifyLoginCode(LoginMethod method, QString challengeId, QString code,
                                                   DeviceInfoPayload device) {
  nlohmann::ordered_json body = nlohmann::ordered_json::object();
  body["challenge_id"] = challengeId.toStdString();
  body["code"] = code.toStdString();
  body["device"] = device.toJson();
  const ApiObject reply = co_await loginOtp(method, OtpAction::verify, std::move(body));

  // Filled step by step and returned only at the end: when a read throws, the caller gets the
  // exception and no partly filled result.
  VerifyResult result;
  result.accessToken = readAccessToken(reply);
  result.refreshToken = readRefreshToken(reply);
  (void)reply.integer("expires_in");
  result.account = readAccountObject(reply.object("account"));
  DeviceInfo::fromJson(reply.object("device"));
  co_return result;
}

QCoro::Task<RefreshResult> AuthApi::refresh(QString refreshToken) {
  nlohmann::ordered_json body = nlohmann::ordered_json::object();
  body["refresh_token"] = refreshToken.toStdString();
  ApiResponse response;
  try {
    response = co_await client().post(QString::fromLatin1(endpoints::kAuthRefresh), jsonBytes(body), jsonRequest());
  } catch (const HttpClientError& error) {
    // An error that carries a response holds the server's own answer, so that decides the code:
    // REFRESH_INVALID becomes refreshInvalid. Without a response the code is `network`, with the
    // client's message if it has one.
    if (error.response()) throw mapError(error.response()->status, error.response()->body);
    throw AuthApiException(AuthErrorCode::network, error.message().empty() ? QStringLiteral("Network error")
                                                                           : QString::fromStdString(error.message()));
  }
  // A refusal can also arrive as a returned response, without an exception; both ways end in
  // mapError.
  if (response.status != 200) throw mapError(response.status, response.body);
  const ApiObject reply = readApiObject(response.body);
  RefreshResult result;
  result.accessToken = readAccessToken(reply);
  result.refreshToken = readRefreshToken(reply);
  (void)reply.integer("expires_in");
  co_return result;
}

namespace {

// POSTs the sign-out; whatever the service answers, this device is signed
// out here.
QCoro::Task<> sendLogout(ApiClient& client, ApiRequest request) {
  // Only HttpClientError is swallowed. An exception of another type still reaches
  // signOutThisDevice if it comes before the limit.
  try {
    co_await client.post(QString::fromLatin1(endpoints::kAuthLogout), QByteArray(), std::move(request));
  } catch (const HttpClientError&) {
    // No reply, a failed transfer or the time limit: nothing more to do.
  }
}

}  // namespace

QCoro::Task<> AuthApi::signOutThisDevice(QString accessToken) {
  CancelToken cancel;
  ApiRequest request;
  request.setHeader("Authorization", "Bearer " + accessToken.toStdString());
  // Copies of a token share one flag, so `cancel` still reaches the transfer after the request has
  // been moved away.
  request.cancelToken = cancel;
  // The limit bounds the whole call, the client's stages included; at the
  // limit the transfer is cancelled and the call is over.
  const auto ended = co_await withTimeout(sendLogout(client(), std::move(request)), kSignOutLimit);
  // withTimeout only stops waiting and leaves the work running, so the transfer needs this cancel.
  // For work without a value `ended` holds a std::monostate when it finished, and is empty only
  // when the time ran out.
  if (!ended) cancel.cancel();
}

QCoro::Task<ApiObject> AuthApi::loginOtp(LoginMethod method, OtpAction action, nlohmann::ordered_json body) {
  const bool verify = action == OtpAction::verify;
  const char* path = method == LoginMethod::email
                         ? (verify ? endpoints::kAuthTolvaOtpVerify : endpoints::kAuthTolvaOtpRequest)
                         : (verify ? endpoints::kAuthTelegramOtpVerify : endpoints::kAuthTelegramOtpRequest);
  ApiRequest request = jsonRequest();
  if (verify) request.setHeader(kAutoCapabilitiesHeader, kAutoCapabilities);
  ApiResponse response;
  try {
    response = co_await client().post(QString::fromLatin1(path), jsonBytes(body), std::move(request));
  } catch (const HttpClientError& error) {
    // Checked from the fullest answer to none: a whole response gives code and message, a refused
    // one only its status, and no answer at all means no connection.
    if (error.response()) throw mapError(error.response()->status, error.response()->body);
    // An answer came but could not be taken whole: a refusal with its
    // status, not a lost connection.
    if (std::optional<int> status = error.refusedAnswerStatus()) throw mapError(*status, QByteArray());
    throw noConnection();
  }
  if (response.status == 200) {
    // A 200 whose body is no JSON object falls through to mapError below and ends as `unknown`
    // with status 200.
    if (std::optional<ApiObject> reply = tryReadApiObject(response.body)) co_return *reply;
  }
  throw mapError(response.status, response.body);
}

const Provider<AuthApi> authApiProvider{
    [](ProviderContainer& container) { return std::make_unique<AuthApi>(container.read(appApiClientProvider)); },
    "authApiProvider"};

}  // namespace kalo::app
