/*
 * Checks a failure code's shape and posts it to the service as a small JSON body, with a time
 * limit. Reporting is a side matter: standard exceptions end in a log line, so the caller needs no
 * handling for them.
 */
#include "app/features/android_auto/connection/vpn_failure_report.h"

#include "app/core/api/api_client.h"
#include "app/core/api/endpoints.h"
#include "app/core/app_info.h"
#include "app/core/async/shared_task.h"
#include "app/core/json/json_values.h"

#include <QLoggingCategory>
#include <QRegularExpression>

namespace kalo::app {

namespace {

Q_LOGGING_CATEGORY(lcFailureReport, "kalo.vpn.failure")

constexpr std::chrono::seconds kReportLimit{10};

}  // namespace

std::optional<QString> vpnFailureCode(const QString& code) {
  // \z matches only at the very end, where $ would also accept a trailing newline. "Timeout_1"
  // passes as "timeout_1"; "a" is too short.
  static const QRegularExpression shape(QStringLiteral("^[a-z][a-z0-9_]{1,47}\\z"));
  const QString lower = code.toLower();
  if (!shape.match(lower).hasMatch()) return std::nullopt;
  return lower;
}

// The code is taken by value, so it lives in the coroutine across the wait. The client is a
// reference and must outlive the task.
QCoro::Task<> reportVpnFailure(ApiClient& client, QString code) {
  const std::optional<QString> normalised = vpnFailureCode(code);
  if (!normalised) co_return;
  try {
    Json body = Json::object();
    body["code"] = normalised->toStdString();
    body["platform"] = "windows";
    body["os_major"] = 0;
    body["app_version"] = (AppInfo::version() + QLatin1Char('+') + AppInfo::build()).toStdString();
    ApiRequest request;
    request.setHeader("Content-Type", "application/json");
    (void)co_await withTimeout(client.post(QString::fromLatin1(endpoints::kAppVpnFailure),
                                           QByteArray::fromStdString(encodeJson(body)), std::move(request)),
                               kReportLimit);
  } catch (const std::exception& e) {
    qCInfo(lcFailureReport) << "The failure report did not go out:" << e.what();
  }
}

}  // namespace kalo::app
