// The survey of a quality node: a timed download of its fixed survey
// object on a direct connection of its own.
#include "app/core/api/http_connection.h"
#include "app/core/time/app_clock.h"
#include "app/features/android_auto/quality/quality_io.h"
#include "common/crypto/sha256.h"
#include "common/service_hosts.h"
#include "common/text.h"

#include <QObject>

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>

namespace kalo::app {
namespace {

using namespace std::chrono_literals;

constexpr std::chrono::milliseconds kConnectLimit = 4s;
constexpr std::chrono::milliseconds kSurveyLimit = 8s;

// A host name to put into the survey address: letters, digits, dots and
// hyphens only, so that nothing else of the address can be changed by it.
bool isPlainHost(const std::string& host) {
  if (host.empty() || host.size() > 253) return false;
  return std::all_of(host.begin(), host.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-';
  });
}

// The head of a genuine survey answer: status 200 and a content length that
// is absent or exactly the object's size.
bool acceptableHead(long status, const std::vector<http::Header>& headers) {
  if (status != 200) return false;
  for (const http::Header& header : headers) {
    if (text::equalIgnoringAsciiCase(header.name, "Content-Length")) {
      return header.value == std::to_string(QualityIo::kSurveyBytes);
    }
  }
  return true;
}

std::int64_t clamped(std::int64_t ms, std::int64_t low) { return std::clamp(ms, low, QualityIo::kMaxSampleMs); }

}  // namespace

QCoro::Task<SurveySample> QualityIo::survey(std::string host, CancelToken token) {
  AppClock& clock = AppClock::instance();
  const std::int64_t started = clock.monotonicMs();
  const auto failed = [&clock, started] {
    return SurveySample{false, clamped(clock.monotonicMs() - started, 0), 0, 0};
  };
  if (!isPlainHost(host)) co_return failed();

  // Its own connection, so that neither a proxy nor the fallback tunnel of
  // the API client ever carries it and no pooled connection is reused.
  auto connection =
      std::make_unique<HttpConnection>([](const QUrl&) { return QStringLiteral("DIRECT"); }, options_.surveyRouting);
  // The head's arrival, noted from inside the transfer.
  auto headAt = std::make_shared<std::optional<std::int64_t>>();

  http::Request request;
  request.url = "https://" + host + kSurveyPath;
  request.headers = {{"accept-encoding", "identity"}, {"cache-control", "no-cache"}};
  request.connectTimeout = kConnectLimit;
  request.timeout = kSurveyLimit;
  request.maxBodyBytes = static_cast<std::size_t>(kSurveyBytes);
  request.overflow = http::Request::Overflow::Fail;
  request.checkHead = [headAt, time = &clock](long status, const std::vector<http::Header>& headers) {
    *headAt = time->monotonicMs();
    return acceptableHead(status, headers);
  };

  http::Result result;
  {
    // A cancel closes the connection at once, which ends the transfer.
    QObject scope;
    HttpConnection* open = connection.get();
    token.whenCancelled(&scope, [open] { open->close(); });
    const QUrl url(QString::fromStdString(request.url));
    result = co_await connection->send(std::move(request), url, std::nullopt);
  }
  const std::int64_t ended = clock.monotonicMs();  // the body's end, before the close
  connection->close();

  const auto* response = std::get_if<http::Response>(&result);
  if (response == nullptr || !*headAt || response->status != 200 ||
      response->body.size() != static_cast<std::size_t>(kSurveyBytes) ||
      crypto::sha256Hex(response->body) != hosts::kSurveyDigest) {
    co_return failed();
  }
  co_return SurveySample{true, clamped(**headAt - started, 1), kSurveyBytes, clamped(ended - **headAt, 1)};
}

}  // namespace kalo::app
