/*
 * Validates raw load events and turns them into canonical records, and decides which of those
 * records still yield a hint. LoadDirectory::parse builds the tag table that LoadOutcome::parse
 * uses to turn a route tag into an id. After that the record holds ids only, so stored and
 * fromStorage can round-trip it with no directory, and hint later checks it against whichever
 * directory is current. Both parse functions return none on bad input, and the later accessors
 * rely on the body shape LoadOutcome::parse has established.
 */
#include "app/features/android_auto/load/load_outcome.h"

#include "common/protocol/formats.h"

#include <utility>

namespace kalo::app {

namespace {

using protocol::isHex24;
using protocol::isLoadTech;

// Going over this limit refuses the whole directory, while going over kMaxTagLength skips just
// that entry.
constexpr std::size_t kMaxDirectoryRoutes = 512;
constexpr std::size_t kMaxTagLength = 256;
constexpr std::int64_t kMaxBps = 100'000'000'000;

bool isOutcome(const std::string& s) { return s == "kept" || s == "switched" || s == "failed"; }
bool startsLast(const std::string& tag) { return tag.rfind("last-", 0) == 0; }

// A member that is absent or null reads as nullptr: the engine and the
// stored body write optional members as null.
const Json* present(const Json& object, std::string_view key) {
  const Json* m = member(object, key);
  return m == nullptr || m->is_null() ? nullptr : m;
}

// 1 to 100000000000, or none for any other value.
std::optional<std::int64_t> bpsOf(const Json& value) {
  std::optional<std::int64_t> n = exactInteger(value);
  if (!n || *n < 1 || *n > kMaxBps) return std::nullopt;
  return n;
}

// The route id of (route, tech): through the directory by tag when there is
// one, else the route as an id. None when it does not resolve.
std::optional<std::string> resolveRoute(const Json& object, const LoadDirectory* directory, std::string* tech) {
  std::optional<std::string> route = textMember(object, "route");
  std::optional<std::string> technology = textMember(object, "tech");
  if (!route || !technology || !isLoadTech(*technology)) return std::nullopt;
  *tech = *technology;
  // *tech is already written at this point even if the route then fails to resolve, so callers
  // must check the result before reading it.
  if (directory == nullptr) return isHex24(*route) ? route : std::nullopt;
  auto found = directory->routes().find(*route);
  // A known tag is not enough: the technology in the event must equal the one listed for that tag.
  if (found == directory->routes().end() || found->second.tech != *technology) return std::nullopt;
  return found->second.id;
}

}  // namespace

std::optional<LoadDirectory> LoadDirectory::parse(const Json& meta) {
  if (!meta.is_object()) return std::nullopt;
  const Json* quality = member(meta, "kaloLoadQuality");
  // The type is tested before get<bool>, which would throw on a value of another type.
  if (quality == nullptr || !quality->is_boolean() || !quality->get<bool>()) return std::nullopt;
  std::optional<std::string> revision = textMember(meta, "kaloRouteRevision");
  if (!revision || !isHex24(*revision)) return std::nullopt;
  const Json* routes = member(meta, "kaloRoutes");
  // The size is that of the raw object, before invalid entries are skipped: 513 entries give no
  // directory even if one alone is valid.
  if (routes == nullptr || !routes->is_object() || routes->size() > kMaxDirectoryRoutes) return std::nullopt;

  std::map<std::string, LoadRoute> taken;
  for (const auto& [tag, value] : routes->items()) {
    // Lengths count characters; the tag is UTF-8.
    std::size_t characters = 0;
    // Counts the bytes that do not have the form 10xxxxxx, as UTF-8 continuation bytes do. A
    // two-byte character such as C3 A9 adds one.
    for (unsigned char c : tag) characters += (c & 0xC0) != 0x80;
    if (characters > kMaxTagLength) continue;
    std::optional<std::string> id = textMember(value, "routeId");
    std::optional<std::string> tech = textMember(value, "tech");
    if (!id || !isHex24(*id) || !tech || !isLoadTech(*tech)) continue;
    taken[tag] = LoadRoute{*id, *tech};
  }
  // Keeps the promise that routes() is never empty.
  if (taken.empty()) return std::nullopt;
  return LoadDirectory(*revision, std::move(taken));
}

std::map<std::string, std::string> LoadDirectory::preferredTags() const {
  std::map<std::string, std::string> tags;
  for (const auto& [tag, route] : routes_) {  // ascending byte order, which is code-point order in UTF-8
    // try_emplace leaves an existing entry alone, so the first tag wins. For one id with tags
    // "last-a", "x" and "y", "last-a" goes in first, "x" replaces it, and "y" changes nothing
    // because the kept tag no longer has the prefix.
    auto [kept, inserted] = tags.try_emplace(route.id, tag);
    if (!inserted && startsLast(kept->second) && !startsLast(tag)) kept->second = tag;
  }
  return tags;
}

bool LoadDirectory::hasRoute(const std::string& id, const std::string& tech) const {
  // The map is keyed by tag, so finding an id takes a scan, and several tags may carry the same
  // id.
  for (const auto& [tag, route] : routes_) {
    if (route.id == id && route.tech == tech) return true;
  }
  return false;
}

std::optional<LoadOutcome> LoadOutcome::parse(const Json& event, const std::string& revision, std::int64_t nowMs,
                                              bool ack, const LoadDirectory* directory) {
  if (!event.is_object()) return std::nullopt;
  std::optional<std::string> id = textMember(event, "id");
  std::optional<std::int64_t> at = integerMember(event, "at");
  if (!id || !protocol::isUuidV4(*id) || !at) return std::nullopt;
  // Both ends are inclusive: an event exactly seven days old still passes.
  if (*at < nowMs - kLoadEventMaxAgeMs || *at > nowMs + kLoadEventFutureMs) return std::nullopt;

  std::string context;
  // This uses member, not present, so a null context refuses the event. An absent or empty one is
  // accepted as "", but hint then returns none for the outcome.
  if (const Json* value = member(event, "networkContext")) {
    if (!value->is_string()) return std::nullopt;
    context = value->get<std::string>();
    if (!context.empty() && !isHex24(context)) return std::nullopt;
  }

  std::optional<std::string> network = textMember(event, "network");
  std::optional<std::string> direction = textMember(event, "direction");
  std::optional<std::string> outcome = textMember(event, "outcome");
  if (!network || !protocol::isNetworkKind(*network) || !direction || !protocol::isDirection(*direction) || !outcome ||
      !isOutcome(*outcome)) {
    return std::nullopt;
  }

  std::string tech;
  std::optional<std::string> route = resolveRoute(event, directory, &tech);
  if (!route) return std::nullopt;

  const Json* passiveValue = member(event, "passive_bps");
  std::optional<std::int64_t> passive = passiveValue == nullptr ? std::nullopt : exactInteger(*passiveValue);
  // Zero is valid for the passive rate, unlike for the rates that go through bpsOf, and the member
  // is required.
  if (!passive || *passive < 0 || *passive > kMaxBps) return std::nullopt;

  std::optional<std::int64_t> confirmed;
  if (const Json* value = present(event, "confirmed_before_bps")) {
    confirmed = bpsOf(*value);
    // Absent and null mean unconfirmed, but a value that is present and out of range refuses the
    // whole event.
    if (!confirmed) return std::nullopt;
  }

  // Starts as JSON null, which is both the test for "no alternative" below and the value written
  // to the body.
  Json alternative = nullptr;
  bool alternativeMeasured = false;
  if (const Json* value = present(event, "alternative")) {
    if (!value->is_object()) return std::nullopt;
    std::string alternativeTech;
    std::optional<std::string> alternativeRoute = resolveRoute(*value, directory, &alternativeTech);
    // The comparison is between resolved ids, so two different tags of the same route do not count
    // as an alternative.
    if (!alternativeRoute || *alternativeRoute == *route) return std::nullopt;
    Json bps = nullptr;
    if (const Json* bpsValue = present(*value, "bps")) {
      std::optional<std::int64_t> n = bpsOf(*bpsValue);
      if (!n) return std::nullopt;
      bps = *n;
      alternativeMeasured = true;
    }
    alternative = Json{{"route", *alternativeRoute}, {"tech", alternativeTech}, {"bps", bps}};
  }

  const bool hasAlternative = !alternative.is_null();
  // The outcome must fit the measurements. For example, "failed" with a confirmed rate and an
  // alternative whose bps is null passes, but the same event with an alternative bps of 7000000 is
  // refused. hint depends on this: "kept" guarantees a confirmed rate and "switched" guarantees an
  // alternative with a rate.
  bool consistent = false;
  if (*outcome == "switched") {
    consistent = confirmed && alternativeMeasured;
  } else if (*outcome == "kept") {
    consistent = confirmed && (!hasAlternative || alternativeMeasured);
  } else {  // failed
    consistent = (!confirmed && !hasAlternative) || (confirmed && hasAlternative && !alternativeMeasured);
  }
  if (!consistent) return std::nullopt;

  LoadOutcome result;
  result.atMs_ = *at;
  result.networkContext_ = context;
  result.revision_ = revision;
  // Built member by member from checked values, so unknown members of the event are not carried
  // along. Time and context stay outside the body.
  result.body_ = Json::object();
  result.body_["id"] = *id;
  result.body_["network"] = *network;
  result.body_["direction"] = *direction;
  result.body_["route"] = *route;
  result.body_["tech"] = tech;
  result.body_["passive_bps"] = *passive;
  result.body_["confirmed_before_bps"] = confirmed ? Json(*confirmed) : Json(nullptr);
  result.body_["alternative"] = alternative;
  result.body_["outcome"] = *outcome;
  result.acknowledged_ = ack;
  return result;
}

std::optional<LoadOutcome> LoadOutcome::fromStorage(const Json& stored, std::int64_t nowMs) {
  const Json* body = member(stored, "body");
  std::optional<std::string> revision = textMember(stored, "revision");
  if (body == nullptr || !body->is_object() || !revision || !isHex24(*revision)) return std::nullopt;
  // parse expects one flat event, so the time and context kept beside the body are merged into a
  // copy of it. Where the row lacks one, it is erased from the copy so that a value inside the
  // body cannot stand in for it.
  Json event = *body;
  if (const Json* at = member(stored, "at")) {
    event["at"] = *at;
  } else {
    event.erase("at");
  }
  if (const Json* context = member(stored, "context")) {
    event["networkContext"] = *context;
  } else {
    event.erase("networkContext");
  }
  const Json* ack = member(stored, "ack");
  // A missing or non-boolean flag reads as not acknowledged.
  const bool acknowledged = ack != nullptr && ack->is_boolean() && ack->get<bool>();
  return parse(event, *revision, nowMs, acknowledged);
}

Json LoadOutcome::stored() const {
  Json out = Json::object();
  out["at"] = atMs_;
  out["context"] = networkContext_;
  out["revision"] = revision_;
  out["body"] = body_;
  out["ack"] = acknowledged_;
  return out;
}

// The reference points into body_ and is valid only while this outcome lives and its body is
// unchanged.
const std::string& LoadOutcome::id() const { return body_.at("id").get_ref<const std::string&>(); }

std::optional<Json> LoadOutcome::hint(const LoadDirectory& directory, std::int64_t nowMs) const {
  const std::int64_t validUntil = atMs_ + kLoadHintLifetimeMs;
  const std::string& outcome = body_.at("outcome").get_ref<const std::string&>();
  // The end is exclusive: at validUntil itself the hint is already gone.
  if (networkContext_.empty() || revision_ != directory.revision() || validUntil <= nowMs || outcome == "failed") {
    return std::nullopt;
  }
  // A switch recommends the alternative with its own rate; a kept route recommends itself with the
  // confirmed rate. Both arms are const lvalues, so this refers into body_ without a copy.
  const Json& source = outcome == "switched" ? body_.at("alternative") : body_;
  const std::string& routeId = source.at("route").get_ref<const std::string&>();
  const std::string& tech = source.at("tech").get_ref<const std::string&>();
  const Json& bps = outcome == "switched" ? source.at("bps") : body_.at("confirmed_before_bps");
  if (!directory.hasRoute(routeId, tech)) return std::nullopt;

  Json hint = Json::object();
  hint["revision"] = revision_;
  hint["networkContext"] = networkContext_;
  hint["routeId"] = routeId;
  // Division rounds down, so the hint never outlasts validUntil: an event at 1000500 ms gives
  // 22600500 ms and an "until" of 22600.
  hint["until"] = validUntil / 1000;
  hint["bps"] = bps;
  hint["direction"] = body_.at("direction");
  return hint;
}

}  // namespace kalo::app
