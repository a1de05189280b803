#pragma once

#include "app/core/json/json_values.h"

#include <cstdint>
#include <map>
#include <optional>
#include <string>

// The load events the proxy core reports, in the canonical form load
// learning keeps and uploads, and the route table of a profile they are
// read against. Pure: the wall-clock time is always an argument.
namespace kalo::app {

// One route of a directory.
struct LoadRoute {
  std::string id;    // route id, 24 lower-case hex digits
  std::string tech;  // one of the load technologies
  bool operator==(const LoadRoute&) const = default;
};

// The routes of one profile under one route revision, by proxy-core tag.
class LoadDirectory {
 public:
  // The directory of a profile's meta block: none unless load quality is on,
  // the route revision is well formed and at least one of at most 512
  // entries of "kaloRoutes" is valid. Invalid entries are skipped.
  static std::optional<LoadDirectory> parse(const Json& meta);

  const std::string& revision() const { return revision_; }
  // Ordered by the tags' character codes; never empty.
  const std::map<std::string, LoadRoute>& routes() const { return routes_; }
  // The one tag that stands for each route id: the first in tag order,
  // except that a "last-" tag gives way to a later one without that prefix.
  std::map<std::string, std::string> preferredTags() const;
  // Whether a route of this id and technology is in the directory.
  bool hasRoute(const std::string& id, const std::string& tech) const;

  bool operator==(const LoadDirectory&) const = default;

 private:
  LoadDirectory(std::string revision, std::map<std::string, LoadRoute> routes)
      : revision_(std::move(revision)), routes_(std::move(routes)) {}

  std::string revision_;
  std::map<std::string, LoadRoute> routes_;
};

// Events older than this, or further ahead than kLoadEventFutureMs, are
// dropped.
inline constexpr std::int64_t kLoadEventMaxAgeMs = 604'800'000;  // 7 days
inline constexpr std::int64_t kLoadEventFutureMs = 120'000;      // 2 minutes
// A hint from an outcome holds this long after the event.
inline constexpr std::int64_t kLoadHintLifetimeMs = 21'600'000;  // 6 hours

// One validated load event with its route tags resolved to route ids.
class LoadOutcome {
 public:
  // The outcome of a raw event, or none when it breaks a rule. With a
  // directory the event names routes by tag (resolved to ids through it);
  // without one it names route ids. A null "confirmed_before_bps",
  // "alternative" or alternative "bps" counts as absent, as the engine and
  // the stored body write them.
  static std::optional<LoadOutcome> parse(const Json& event, const std::string& revision, std::int64_t nowMs,
                                          bool ack = false, const LoadDirectory* directory = nullptr);
  // The outcome of a stored form, read as parse does (without a directory);
  // the age limit drops old rows here.
  static std::optional<LoadOutcome> fromStorage(const Json& stored, std::int64_t nowMs);

  // {at, context, revision, body, ack}, in this order.
  Json stored() const;
  // The load hint for a profile with this directory, or none: {revision,
  // networkContext, routeId, until (whole seconds), bps, direction}.
  std::optional<Json> hint(const LoadDirectory& directory, std::int64_t nowMs) const;

  std::int64_t atMs() const { return atMs_; }
  const std::string& networkContext() const { return networkContext_; }
  const std::string& revision() const { return revision_; }
  // {id, network, direction, route, tech, passive_bps, confirmed_before_bps,
  // alternative, outcome}: what is uploaded.
  const Json& body() const { return body_; }
  const std::string& id() const;
  bool acknowledged() const { return acknowledged_; }
  void acknowledge() { acknowledged_ = true; }

 private:
  LoadOutcome() = default;

  std::int64_t atMs_ = 0;
  std::string networkContext_;
  std::string revision_;
  Json body_;
  bool acknowledged_ = false;
};

}  // namespace kalo::app
