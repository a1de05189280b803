#pragma once

#include "app/core/api/api_body.h"
#include "app/core/device/device_info_collector.h"
#include "app/core/model/auth_state.h"
#include "app/core/provider/provider_container.h"

#include <QByteArray>
#include <QCoroTask>
#include <QString>

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <exception>
#include <optional>
#include <stdexcept>
#include <string>

namespace kalo::app {

class ApiClient;

// Why the service refused a sign-in call: the reply's `detail.code`,
// `network` when there was no reply, `unknown` for any other code or none.
enum class AuthErrorCode {
  otpWrong,
  otpExpired,
  otpExhausted,
  otpCooldown,
  tolvaEmailTooLong,
  botStartRequired,
  emailSendFailed,
  refreshInvalid,
  accountInactive,
  network,
  unknown,
};

// The member's name, such as "otpWrong".
QString authErrorCodeName(AuthErrorCode code);
// The member for a server code ("OTP_WRONG"), compared exactly; `unknown`
// for any other.
AuthErrorCode authErrorCodeFor(const QString& serverCode);

// A refused sign-in call: the service's status and, where its body has
// them, its code, message and retry time; or no reply at all (`network`,
// no status).
class AuthApiException : public std::exception {
 public:
  AuthApiException(AuthErrorCode code, QString message, std::optional<std::int64_t> retryAfterSeconds = std::nullopt,
                   std::optional<int> statusCode = std::nullopt);

  AuthErrorCode code() const { return code_; }
  const QString& message() const { return message_; }
  const std::optional<std::int64_t>& retryAfterSeconds() const { return retryAfterSeconds_; }
  const std::optional<int>& statusCode() const { return statusCode_; }

  // "AuthApiException(AuthErrorCode.<member>, <message>)".
  QString toString() const;
  const char* what() const noexcept override { return what_.c_str(); }

 private:
  AuthErrorCode code_;
  QString message_;
  std::optional<std::int64_t> retryAfterSeconds_;
  std::optional<int> statusCode_;
  std::string what_;
};

// The service answered method discovery with a status that says nothing
// about the methods.
class AuthStateError : public std::logic_error {
 public:
  using std::logic_error::logic_error;
};

// The sign-in methods the service offers.
struct LoginMethods {
  bool email = false;     // a one-time code by e-mail
  bool username = false;  // a Telegram username, besides the numeric id
  bool operator==(const LoginMethods&) const = default;
};

// A one-time code on its way: its length, lifetime, challenge id and the
// wait before another may be requested.
struct LoginChallenge {
  int digits = 6;                // 4 or 6
  std::int64_t expiresIn = 600;  // seconds
  QString id;                    // the challenge id to verify against
  std::int64_t resendAfter = 0;  // seconds
  bool operator==(const LoginChallenge&) const = default;
};

struct VerifyResult {
  QString accessToken;
  QString refreshToken;
  Account account;
};

struct RefreshResult {
  QString accessToken;
  QString refreshToken;
};

// The `device` object of a verify reply; checked, nothing of it is kept.
struct DeviceInfo {
  // `id` integer, `platform` string, `name` string or null (present either
  // way); fails with ApiBodyError otherwise.
  static DeviceInfo fromJson(const ApiObject& object);
};

// An account object of the service (`id` integer, `email` string or null
// but present, `email_verified` bool, `locale` string, `has_telegram`
// bool); fails with ApiBodyError when a member is missing or of another
// type.
Account readAccountObject(const ApiObject& object);

// The header that tells the service which features the app understands,
// sent with the code verification.
inline constexpr char kAutoCapabilitiesHeader[] = "X-KALO-Auto-Capabilities";
inline constexpr char kAutoCapabilities[] = "awg31-v1, ss-v1, route-info-v1, load-v1";

// How long signing this device out may take at most.
inline constexpr std::chrono::milliseconds kSignOutLimit{3000};

// The client of the service's sign-in endpoints. Refusals fail with
// AuthApiException; a 200 reply without a required member, or with a
// member of another type, fails with ApiBodyError instead, as does an error
// body whose detail members have the wrong types. Its calls are virtual
// for test doubles.
class AuthApi {
 public:
  explicit AuthApi(ApiClient& client) : client_(&client) {}
  virtual ~AuthApi() = default;
  AuthApi(const AuthApi&) = delete;
  AuthApi& operator=(const AuthApi&) = delete;

  // GET /auth/methods. A 404 offers nothing; a status other than 200 or
  // 404 fails with AuthStateError; transport failures pass on unchanged.
  virtual QCoro::Task<LoginMethods> loginMethods();
  // Asks for a one-time code for an e-mail address or a Telegram user (a
  // numeric id, or a username with or without one leading "@"). A numeric
  // id beyond the signed 64-bit range fails with std::invalid_argument
  // before anything is sent.
  virtual QCoro::Task<LoginChallenge> requestLoginCode(LoginMethod method, QString login);
  // Verifies the code with this device's record.
  virtual QCoro::Task<VerifyResult> verifyLoginCode(LoginMethod method, QString challengeId, QString code,
                                                    DeviceInfoPayload device);
  // Exchanges the refresh token for a new pair.
  virtual QCoro::Task<RefreshResult> refresh(QString refreshToken);
  // Tells the service this device signs out. Ends within kSignOutLimit and
  // never fails because of the service or the transport.
  virtual QCoro::Task<> signOutThisDevice(QString accessToken);

  // The exception for a refused reply of `status` with `body`. Throws
  // ApiBodyError when the body's detail has a member of the wrong type.
  static AuthApiException mapError(int status, const QByteArray& body);

 protected:
  // For test doubles that override every call they are given; a call they
  // leave to this class fails with std::logic_error.
  AuthApi() = default;

 private:
  enum class OtpAction { request, verify };
  // POSTs `body` to the method's code path for `action`: the reply object
  // of a 200, else the mapped refusal, or `network` without a reply.
  QCoro::Task<ApiObject> loginOtp(LoginMethod method, OtpAction action, nlohmann::ordered_json body);
  ApiClient& client() const;

  ApiClient* client_ = nullptr;
};

extern const Provider<AuthApi> authApiProvider;

}  // namespace kalo::app
