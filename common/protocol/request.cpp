/*
 * Decodes one request line and checks it in a fixed order, giving either the filled request or the
 * first refusal met. Decoding settles member names and types; the value rules follow, from the
 * token through the relations between fields to the single hints. Moving a check changes which
 * refusal a line with several faults gets. No clock is read here: the expiry of a hint only has to
 * be positive.
 */
#include "common/protocol/request.h"

#include "common/json/record_reader.h"
#include "common/protocol/formats.h"

#include <array>
#include <optional>

namespace kalo::protocol {
namespace {

using json::UnknownMembers;
using json::Value;

bool decodeLoadHint(const Value& value, LoadHint& hint) {
  static constexpr std::array<std::string_view, 6> names{"revision", "networkContext", "routeId", "until",
                                                         "bps",      "direction"};
  std::array<const Value*, names.size()> f{};
  // matchMembers has to succeed before the reads, because it fills the slots of f in the order of
  // names; && stops at the first failure.
  return json::matchMembers(value, names, f, UnknownMembers::Refuse) && json::readString(f[0], hint.revision) &&
         json::readString(f[1], hint.networkContext) && json::readString(f[2], hint.routeId) &&
         json::readIntOrZero(f[3], hint.until) && json::readIntOrZero(f[4], hint.bps) &&
         json::readString(f[5], hint.direction);
}

bool decodeLoadProbeHint(const Value& value, LoadProbeHint& hint) {
  static constexpr std::array<std::string_view, 6> names{"fromId", "routeId",   "revision",
                                                         "until",  "direction", "network"};
  std::array<const Value*, names.size()> f{};
  return json::matchMembers(value, names, f, UnknownMembers::Refuse) && json::readString(f[0], hint.fromId) &&
         json::readString(f[1], hint.routeId) && json::readString(f[2], hint.revision) &&
         json::readIntOrZero(f[3], hint.until) && json::readString(f[4], hint.direction) &&
         json::readString(f[5], hint.network);
}

bool decodeRequest(std::string_view line, ProfileRequest& request) {
  std::optional<Value> document = json::parseStrict(line);
  if (!document) return false;
  static constexpr std::array<std::string_view, 6> names{"token",          "containerTicket", "adaptive",
                                                         "preferredRoute", "loadHints",       "loadProbeHints"};
  std::array<const Value*, names.size()> f{};
  return json::matchMembers(*document, names, f, UnknownMembers::Refuse) && json::readString(f[0], request.token) &&
         json::readString(f[1], request.containerTicket) && json::readBool(f[2], request.adaptive) &&
         json::readString(f[3], request.preferredRoute) && json::readList(f[4], request.loadHints, decodeLoadHint) &&
         json::readList(f[5], request.loadProbeHints, decodeLoadProbeHint);
}

bool validBps(std::int64_t bps) { return bps >= 1 && bps <= kMaxBitsPerSecond; }

}  // namespace

bool LoadHint::valid() const {
  return isHex24(revision) && isHex24(networkContext) && isHex24(routeId) && until > 0 && validBps(bps) &&
         isDirection(direction);
}

bool LoadProbeHint::valid() const {
  return isHex24(fromId) && isHex24(routeId) && fromId != routeId && isHex24(revision) && until > 0 &&
         isDirection(direction) && isNetworkKind(network);
}

// Also works as a check on its own, so it repeats the hint rule that parseRequest has already
// applied. An empty ticket fails isTokenForm, so callers must first test whether there is a
// ticket, as parseRequest does.
bool validContainerRequest(const ProfileRequest& request) {
  return request.containerTicket.size() <= kMaxContainerTicketBytes && isTokenForm(request.containerTicket) &&
         request.preferredRoute.empty() &&
         (request.adaptive || (request.loadHints.empty() && request.loadProbeHints.empty()));
}

RequestParse parseRequest(std::string_view line) {
  // The line end is not counted in line, so 81919 bytes plus LF just fit, and 81920 are refused
  // before any parsing.
  if (line.size() >= kMaxRequestLineBytes) return RequestRefusal::LineTooLong;
  ProfileRequest request;
  if (!decodeRequest(line, request)) return RequestRefusal::Decode;
  // An empty token fails isTokenForm, so no separate check for a missing one is needed.
  if (request.token.size() > kMaxTokenBytes || !isTokenForm(request.token)) return RequestRefusal::Token;
  if (request.loadHints.size() > kMaxLoadHints || request.loadProbeHints.size() > kMaxLoadProbeHints) {
    return RequestRefusal::TooManyHints;
  }
  if (!request.adaptive && (!request.loadHints.empty() || !request.loadProbeHints.empty())) {
    return RequestRefusal::HintsNeedAdaptive;
  }
  if (!request.preferredRoute.empty() && (!request.adaptive || !isHex24(request.preferredRoute))) {
    return RequestRefusal::PreferredRoute;
  }
  // A ticket beside a well-formed preferred route in adaptive mode passes the check above and is
  // refused here.
  if (!request.containerTicket.empty() && !validContainerRequest(request)) return RequestRefusal::ContainerTicket;
  for (const LoadHint& hint : request.loadHints) {
    // One bad hint refuses the whole request; hints are not filtered out singly.
    if (!hint.valid()) return RequestRefusal::LoadHint;
  }
  for (const LoadProbeHint& hint : request.loadProbeHints) {
    if (!hint.valid()) return RequestRefusal::LoadProbeHint;
  }
  return request;
}

std::string_view describe(RequestRefusal refusal) {
  switch (refusal) {
    case RequestRefusal::LineTooLong: return "request line too long";
    case RequestRefusal::Decode: return "request is not a valid request object";
    case RequestRefusal::Token: return "invalid access token";
    case RequestRefusal::TooManyHints: return "too many load hints";
    case RequestRefusal::HintsNeedAdaptive: return "load hints need adaptive mode";
    case RequestRefusal::PreferredRoute: return "invalid preferred route";
    case RequestRefusal::ContainerTicket: return "invalid container request";
    case RequestRefusal::LoadHint: return "invalid load hint";
    case RequestRefusal::LoadProbeHint: return "invalid load probe hint";
  }
  // The switch has no default, so a compiler can warn about an enumerator without a text; this
  // line serves values outside the enumeration.
  return "invalid tunnel request";
}

}  // namespace kalo::protocol
