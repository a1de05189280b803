/*
 * Sends a request meant for the API host to whichever of three hosts first proves healthy.
 * roundTrip checks the address, lets selectHost race the health probes, puts the winner into the
 * URL and sends the request. Probes and the real request both pass through send, so they share the
 * certificate check and the time limit taken from their context. The probe threads share one
 * result list under a mutex and are joined before selectHost returns.
 */
#include "engine/api_origins.h"

#include "common/http/transfer.h"
#include "common/http/url.h"
#include "common/json/record_reader.h"
#include "common/json/strict_json.h"
#include "common/service_hosts.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace kalo::engine {

// Front hosts and origins are paired by index in verifyOrigin, so both lists must keep the same
// order.
ApiHosts ApiHosts::builtIn() {
  return {std::string(hosts::kApiHost),
          {std::string(hosts::kFrontHost1), std::string(hosts::kFrontHost2)},
          {std::string(hosts::kFrontOrigin1), std::string(hosts::kFrontOrigin2)}};
}

OriginTransport::OriginTransport(ApiHosts hosts, const http::TestRouting* routing)
    : hosts_(std::move(hosts)), routing_(routing) {}

bool OriginTransport::verifyOrigin(const http::PeerCertificate& peer) const {
  for (std::size_t i = 0; i < hosts_.frontHosts.size(); ++i) {
    if (peer.serverName != hosts_.frontHosts[i]) continue;
    const std::string& origin = hosts_.frontOrigins[i];
    return peer.chainVerified && peer.hasPeerCertificate &&
           std::find(peer.dnsNames.begin(), peer.dnsNames.end(), origin) != peer.dnsNames.end();
  }
  return true;  // the API host needs no origin name
}

http::Result OriginTransport::send(Context& ctx, http::Request request) const {
  request.checkPeer = [this](const http::PeerCertificate& peer) { return verifyOrigin(peer); };
  // The transfer's own limit is the time the context has left.
  if (ctx.deadline() != kNever) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(ctx.deadline() - ctx.clock().now());
    // With a 30 s timeout and 1200 ms left, the transfer gets 1200 ms; a deadline already passed
    // gives 1 ms, not zero or a negative value.
    request.timeout = std::max(std::chrono::milliseconds(1), std::min(request.timeout, left));
  }
  return http::perform(
      std::move(request), [&ctx] { return ctx.done(); }, routing_);
}

bool OriginTransport::healthy(Context& ctx, const std::string& host) const {
  http::Request request;
  request.url = "https://" + host + "/v1/version";
  request.maxBodyBytes = kVersionBodyLimit;
  request.overflow = http::Request::Overflow::Truncate;
  http::Result result = send(ctx, std::move(request));
  const auto* response = std::get_if<http::Response>(&result);
  if (response == nullptr || response->status != 200) return false;
  std::optional<json::Value> body = json::parseLeading(response->body);
  if (!body || !body->is_object()) return false;
  // Status 200 is not enough: both fields must be non-empty strings, so a page from some other
  // server does not count as healthy.
  for (const char* key : {"api_version", "min_supported_app_version"}) {
    auto it = body->find(key);
    if (it == body->end() || !it->is_string() || it->get_ref<const std::string&>().empty()) return false;
  }
  return true;
}

OriginTransport::Selection OriginTransport::selectHost(Context& ctx) const {
  const std::array<const std::string*, 3> hosts{&hosts_.apiHost, &hosts_.frontHosts[0], &hosts_.frontHosts[1]};
  auto selection = ctx.derive(ctx.clock().now() + kSelectionLimit);

  std::mutex mutex;
  std::condition_variable arrived;
  std::vector<std::string> results;  // one per finished probe; empty: unhealthy
  // Locking the mutex before notifying keeps the wake from falling between the loop's check of
  // done() and its wait.
  Context::Subscription wake = selection->onCancel([&] {
    { std::lock_guard lock(mutex); }
    arrived.notify_all();
  });

  std::vector<std::jthread> probes;
  for (std::size_t i = 0; i < hosts.size(); ++i) {
    probes.emplace_back([&, i] {
      // Host i starts i x 200 ms after the first; a probe that is called off
      // during its wait leaves no result.
      if (i > 0 && !selection->sleepFor(kProbeStagger * static_cast<int>(i))) return;
      // An unhealthy host still adds an entry, an empty one, so the loop can tell when all probes
      // have finished.
      std::string result = healthy(*selection, *hosts[i]) ? *hosts[i] : std::string();
      {
        std::lock_guard lock(mutex);
        results.push_back(std::move(result));
      }
      arrived.notify_all();
    });
  }

  Selection outcome;
  {
    std::unique_lock lock(mutex);
    std::size_t seen = 0;
    while (true) {
      // `seen` survives each wait, so a result is examined once, in order of arrival: after an
      // empty first entry, a host in the second wins.
      for (; seen < results.size() && outcome.host.empty(); ++seen) outcome.host = results[seen];
      if (!outcome.host.empty()) break;
      // Three failures end the race at once instead of using up the selection limit.
      if (results.size() == hosts.size()) {
        outcome.error = "Brio API unavailable";
        break;
      }
      // Tested after the results, so a healthy host that has already arrived wins even when the
      // time is up.
      if (selection->done()) {
        outcome.error = ctx.done() ? "cancelled" : "host selection timed out";
        break;
      }
      ctx.clock().waitUntil(lock, arrived, selection->deadline());
    }
  }
  // The mutex must be free by now, because the cancel callback and finishing probes take it.
  // Cancelling before joining spares the caller a wait for slow losers.
  selection->cancel();  // ends the probes still running
  // The probes refer to local variables of this function, so they must end before it returns.
  probes.clear();       // joins them
  return outcome;
}

http::Result OriginTransport::roundTrip(Context& ctx, http::Request request) const {
  std::optional<http::UrlParts> url = http::parseUrl(request.url);
  // Refuses other destinations before any probe starts.
  if (!url || url->scheme != "https" || url->host != hosts_.apiHost || url->hasPort || url->hasUserInfo) {
    return http::Error{http::Error::Kind::Setup, "unexpected Brio API destination"};
  }
  Selection chosen = selectHost(ctx);
  if (chosen.host.empty()) return http::Error{http::Error::Kind::Transport, chosen.error};
  std::optional<std::string> target = http::withHost(request.url, chosen.host);
  if (!target) return http::Error{http::Error::Kind::Setup, "cannot address the chosen host"};
  request.url = *target;
  return send(ctx, std::move(request));
}

}  // namespace kalo::engine
