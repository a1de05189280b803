#pragma once

#include "app/core/api/api_body.h"
#include "app/core/provider/provider_container.h"
#include "app/core/time/iso_date_time.h"

#include <QCoroTask>
#include <QDateTime>
#include <QString>

#include <exception>
#include <optional>
#include <stdexcept>
#include <string>

namespace kalo::app {

class ApiClient;

// Why an account call failed: no reply, a rejected access token (401), or
// any other refusal.
enum class AccountErrorCode { network, unauthorized, unknown };

QString accountErrorCodeName(AccountErrorCode code);  // "network", "unauthorized", "unknown"

class AccountApiException : public std::exception {
 public:
  AccountApiException(AccountErrorCode code, QString message);

  AccountErrorCode code() const { return code_; }
  const QString& message() const { return message_; }
  // "AccountApiException(AccountErrorCode.<member>, <message>)".
  QString toString() const;
  const char* what() const noexcept override { return what_.c_str(); }

 private:
  AccountErrorCode code_;
  QString message_;
  std::string what_;
};

// The account's subscription as the service states it.
struct SubscriptionSummary {
  QString status;                      // as the service sends it
  std::optional<QDateTime> expiresAt;  // UTC; none when the service sends null

  // Reads a `subscription` object: `expires_at` must be present (null
  // allowed), else ApiBodyError "Missing subscription expiry"; `id` and
  // `max_devices` integers, `status` a string, `expires_at` a date-time as
  // parseIsoDateTime reads it; anything else fails with ApiBodyError.
  static SubscriptionSummary fromJson(const ApiObject& object);
  bool operator==(const SubscriptionSummary&) const = default;
};

struct AccountDetails {
  std::optional<SubscriptionSummary> subscription;  // none when the reply has none
  bool operator==(const AccountDetails&) const = default;
};

// Reads and deletes the signed-in account. Refusals fail with
// AccountApiException; a 200 reply that breaks the member rules fails with
// ApiBodyError. Its calls are virtual for test doubles.
class AccountApi {
 public:
  explicit AccountApi(ApiClient& client) : client_(&client) {}
  virtual ~AccountApi() = default;
  AccountApi(const AccountApi&) = delete;
  AccountApi& operator=(const AccountApi&) = delete;

  // GET /account.
  virtual QCoro::Task<AccountDetails> get(QString accessToken);
  // DELETE /account: done on 200, 204 or 404 (already gone).
  virtual QCoro::Task<> deleteAccount(QString accessToken);

 protected:
  // For test doubles that override every call they are given; a call they
  // leave to this class fails with std::logic_error.
  AccountApi() = default;

 private:
  ApiClient& client() const;

  ApiClient* client_ = nullptr;
};

extern const Provider<AccountApi> accountApiProvider;

}  // namespace kalo::app
