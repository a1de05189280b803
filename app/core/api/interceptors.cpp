/*
 * Prepares requests on their way out and repairs some failures by sending the request once more
 * through the client. Outgoing requests are stamped with the current language and the active
 * tunnel; after a network error the tunnel interceptor may repeat the request, and after a 401 the
 * auth interceptor may do so with the session's current token. Each repeat carries a mark, an
 * extras flag or a header, that stops the same interceptor from repeating it again.
 */
#include "app/core/api/interceptors.h"

#include "app/core/api/endpoints.h"
#include "app/core/api/service_tunnel.h"
#include "app/core/auth/auth_session.h"
#include "app/core/i18n/app_lang.h"

#include <QLoggingCategory>

namespace kalo::app {
namespace {

Q_LOGGING_CATEGORY(lcAuth, "kalo.api.auth")

const AuthAuthenticated* signedIn(const AuthState& state) { return std::get_if<AuthAuthenticated>(&state); }

// Used both to write the header and to compare it with a sent one, so the two always have the same
// form.
std::string bearer(const QString& token) { return "Bearer " + token.toStdString(); }

}  // namespace

QCoro::Task<ApiRequest> LanguageInterceptor::onRequest(ApiRequest request) {
  request.setHeader("Accept-Language", langCode(currentLang()).toStdString());
  co_return request;
}

QCoro::Task<ApiRequest> TunnelFallbackInterceptor::onRequest(ApiRequest request) {
  const QString host = request.url.host();
  // Overwrites the name that a copied request brings along, and clears it for hosts outside the
  // tunnel.
  request.extras.kaloTunnel = ServiceTunnel::isTunnelledHost(host) ? tunnel_.activeName() : std::nullopt;
  co_return request;
}

QCoro::Task<ErrorOutcome> TunnelFallbackInterceptor::onError(HttpClientError error) {
  using Type = HttpClientError::Type;
  const ApiRequest& failed = error.request();
  const Type type = error.type();
  const bool noConnection = type == Type::connection || type == Type::connectTimeout || type == Type::tlsHandshake;
  // Other counts only with a network cause, such as a connection lost mid-answer; a set-up failure
  // or an oversized body does not.
  const bool network = noConnection || type == Type::sendTimeout || type == Type::receiveTimeout ||
                       (type == Type::other && error.networkCause());
  // A failure to connect lets any method be repeated. After a later one, such as a receive
  // time-out, only a GET is, since a POST may already have taken effect on the server.
  if (failed.extras.kaloApiDirect.value_or(false) || failed.extras.kaloApiDeadline ||
      ServiceTunnel::isProviderCheck(failed.url) || failed.extras.kaloTunnelRepeated ||
      failed.extras.bodyReachedSink() || !network || !ServiceTunnel::isTunnelledHost(failed.url.host()) ||
      (!noConnection && QString::fromStdString(failed.method).toUpper() != u"GET")) {
    co_return error;
  }
  if (failed.extras.kaloTunnel) {
    tunnel_.failed(*failed.extras.kaloTunnel);  // the repeat goes out at once, through whatever is active then
  } else if (!co_await tunnel_.waitReady()) {
    co_return error;
  }
  // The wait for the tunnel may have outlasted the client.
  if (!client_.alive()) co_return error;
  ApiRequest repeat = failed;
  repeat.extras.kaloTunnelRepeated = true;
  try {
    co_return co_await client_.send(std::move(repeat));
  } catch (const HttpClientError& repeatError) {
    // The caller gets the repeat's failure in place of the first one.
    co_return repeatError;
  }
}

QCoro::Task<ApiResponse> JwtAuthInterceptor::onResponse(ApiResponse response) {
  // A 401 from an auth path answers the sign-in or refresh itself, which a new access token would
  // not repair.
  if (response.status != 401 || response.request.url.toString().contains(QLatin1String(endpoints::kAuthPrefix)))
    co_return response;
  if (response.request.header(kAuthRetriedHeader) == "1" || response.request.extras.bodyReachedSink())
    co_return response;
  // A client that has gone no longer reaches the session it was made with.
  if (!client_.alive()) co_return response;
  try {
    co_return co_await repaired(response);
  } catch (const std::exception& e) {
    // The refresh or the repeat failed: the caller gets the first answer.
    qCInfo(lcAuth) << "token repair failed:" << e.what();
  }
  co_return response;
}

// `response` is the caller's, which outlives this call.
QCoro::Task<ApiResponse> JwtAuthInterceptor::repaired(const ApiResponse& response) {
  AuthSession& session = session_();
  const AuthAuthenticated* before = signedIn(session.state());
  if (before == nullptr) co_return response;
  // Copied now, because the account belongs to the session state, which the refresh below may
  // replace.
  const std::int64_t account = before->account().id;
  // A request made for one account must not be repeated with another's token.
  if (response.request.extras.accountId && *response.request.extras.accountId != account) co_return response;
  // Sent with the current token: it needs a new one. Sent with an older one
  // that was replaced meanwhile: the current one may do.
  if (response.request.header("Authorization") == bearer(before->accessToken())) {
    if (!co_await session.refreshAccess() || !client_.alive()) co_return response;
  }
  // Read again after the wait: the user may have signed out or changed accounts meanwhile, and the
  // 401 then stands.
  const AuthAuthenticated* now = signedIn(session.state());
  if (now == nullptr || now->account().id != account) co_return response;

  ApiRequest repeat = response.request;
  repeat.setHeader("Authorization", bearer(now->accessToken()));
  repeat.setHeader(kAuthRetriedHeader, "1");
  co_return co_await client_.send(std::move(repeat));
}

}  // namespace kalo::app
