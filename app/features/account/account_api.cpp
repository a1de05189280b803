/*
 * Sends the account requests with a bearer token and turns the answers into results or typed
 * errors. Both calls build their request with signedIn and pass it through sendAccount, which
 * brings answers the client threw as errors back as ordinary responses. The status is then judged
 * in the call itself, because reading and deleting accept different codes. Only a successful read
 * goes on to the body.
 */
#include "app/features/account/account_api.h"

#include "app/core/api/api_client.h"
#include "app/core/api/app_api_client.h"
#include "app/core/api/endpoints.h"
#include "app/core/auth/auth_api.h"

#include <memory>
#include <utility>

namespace kalo::app {

namespace {

ApiRequest signedIn(const QString& accessToken) {
  ApiRequest request;
  request.url = QUrl(QString::fromLatin1(endpoints::kAccount));
  request.setHeader("Authorization", "Bearer " + accessToken.toStdString());
  return request;
}

AccountApiException rejected() {
  return AccountApiException(AccountErrorCode::unauthorized, QStringLiteral("Access token rejected"));
}

AccountApiException refusedWith(int status) {
  return AccountApiException(AccountErrorCode::unknown, QStringLiteral("HTTP ") + QString::number(status));
}

// Sends the request: the answer, or AccountApiException `network` when there
// was none. An answer the client's status check refused counts as an answer.
QCoro::Task<ApiResponse> sendAccount(ApiClient& client, ApiRequest request) {
  try {
    co_return co_await client.send(std::move(request));
  } catch (const HttpClientError& error) {
    // For example, a 404 that the client throws during a deletion comes back as a response here,
    // and deleteAccount then counts it as done instead of reporting a network failure.
    if (error.response()) co_return *error.response();
    throw AccountApiException(AccountErrorCode::network, error.message().empty()
                                                             ? QStringLiteral("Network error")
                                                             : QString::fromStdString(error.message()));
  }
}

}  // namespace

QString accountErrorCodeName(AccountErrorCode code) {
  switch (code) {
    case AccountErrorCode::network: return QStringLiteral("network");
    case AccountErrorCode::unauthorized: return QStringLiteral("unauthorized");
    case AccountErrorCode::unknown: return QStringLiteral("unknown");
  }
  // Reached only by a value that is none of the enumerators, such as one cast from an integer.
  return QStringLiteral("unknown");
}

// toString reads code_ and message_, so what_ must be initialised last. Members are initialised in
// the order the class declares them, so that order has to stay. Keeping the text in what_ also
// keeps the pointer from what() valid as long as the exception lives.
AccountApiException::AccountApiException(AccountErrorCode code, QString message)
    : code_(code), message_(std::move(message)), what_(toString().toStdString()) {}

QString AccountApiException::toString() const {
  return QStringLiteral("AccountApiException(AccountErrorCode.") + accountErrorCodeName(code_) + QStringLiteral(", ") +
         message_ + QLatin1Char(')');
}

SubscriptionSummary SubscriptionSummary::fromJson(const ApiObject& object) {
  // Checked before the other members, so a missing expiry gives this message even when the id or
  // status is wrong too.
  if (!object.has("expires_at")) throw ApiBodyError("Missing subscription expiry");
  (void)object.integer("id");
  SubscriptionSummary summary;
  summary.status = object.string("status");
  if (std::optional<QString> expires = object.optionalString("expires_at")) {
    summary.expiresAt = parseIsoDateTime(*expires);
    // An unreadable date must fail: left empty, it would look the same as the null that means no
    // expiry.
    if (!summary.expiresAt) {
      throw ApiBodyError(object.path() + ".expires_at: expected an ISO 8601 date-time, found another text");
    }
  }
  (void)object.integer("max_devices");
  return summary;
}

ApiClient& AccountApi::client() const {
  // The pointer is null only in an object made through the protected default constructor.
  if (client_ == nullptr) throw std::logic_error("This account client has no API client");
  return *client_;
}

QCoro::Task<AccountDetails> AccountApi::get(QString accessToken) {
  ApiRequest request = signedIn(accessToken);
  request.method = "GET";
  const ApiResponse response = co_await sendAccount(client(), std::move(request));
  if (response.status == 401) throw rejected();
  // Stricter than the deletion: a 204 has no account to read, so it is refused here.
  if (response.status != 200) throw refusedWith(response.status);

  // The account members are read only for their checks and the result is dropped; the subscription
  // alone is handed on.
  const ApiObject body = readApiObject(response.body);
  (void)readAccountObject(body);
  AccountDetails details;
  if (std::optional<ApiValue> subscription = body.optionalValue("subscription")) {
    details.subscription = SubscriptionSummary::fromJson(subscription->object());
  }
  co_return details;
}

QCoro::Task<> AccountApi::deleteAccount(QString accessToken) {
  ApiRequest request = signedIn(accessToken);
  request.method = "DELETE";
  const ApiResponse response = co_await sendAccount(client(), std::move(request));
  if (response.status == 200 || response.status == 204 || response.status == 404) co_return;
  if (response.status == 401) throw rejected();
  throw refusedWith(response.status);
}

// AccountApi keeps a plain pointer to the client read here, so that client must outlive it.
const Provider<AccountApi> accountApiProvider{
    [](ProviderContainer& container) { return std::make_unique<AccountApi>(container.read(appApiClientProvider)); },
    "accountApiProvider"};

}  // namespace kalo::app
