/*
 * Decides whether the running core can be kept, comparing members by their JSON text. Identical
 * configurations pass at once. If both carry a valid runtime id, the fingerprint alone decides;
 * otherwise both are split into maps of members that must be equal. Configurations that cannot be
 * read count as different, unless their texts are identical.
 */
#include "engine/runtime_config.h"

#include "common/json/raw_json.h"
#include "common/protocol/formats.h"
#include "engine/tun_config.h"

#include <array>

namespace kalo::engine {
namespace {

using json::RawMember;
using json::RawValue;
using json::Value;

// Members are compared by their exact text, as the configuration wrote them.
std::string textOf(const RawValue* value) { return value == nullptr ? std::string() : std::string(value->text()); }

std::optional<std::vector<RawMember>> topMembers(std::string_view configuration) {
  std::optional<RawValue> document = RawValue::read(configuration, kMaxProfileDepth);
  if (!document) return std::nullopt;
  return document->members();
}

// What the fingerprint compares, read from one configuration.
struct RuntimeMeta {
  std::string inbounds;
  std::string runtime;
  std::string routeRevision;
  bool loadQuality = false;
  std::string loadHints;
  std::string loadProbeHints;
};

// Empty when the configuration or its meta does not read, or a scalar has the wrong type. A
// configuration without meta still gives a result, but its empty runtime id keeps the fingerprint
// from deciding.
std::optional<RuntimeMeta> readRuntimeMeta(std::string_view configuration) {
  std::optional<std::vector<RawMember>> members = topMembers(configuration);
  if (!members) return std::nullopt;
  static constexpr std::array<std::string_view, 2> top{"inbounds", "meta"};
  std::array<const RawValue*, top.size()> t{};
  if (!json::matchMembers(*members, top, t, json::UnknownMembers::Ignore)) return std::nullopt;

  RuntimeMeta out;
  out.inbounds = textOf(t[0]);
  if (t[1] == nullptr || t[1]->isNull()) return out;
  std::optional<std::vector<RawMember>> metaMembers = t[1]->members();
  if (!metaMembers) return std::nullopt;
  static constexpr std::array<std::string_view, 5> metaNames{"kaloRuntime", "kaloRouteRevision", "kaloLoadQuality",
                                                             "kaloLoadHints", "kaloLoadProbeHints"};
  std::array<const RawValue*, metaNames.size()> m{};
  if (!json::matchMembers(*metaMembers, metaNames, m, json::UnknownMembers::Ignore)) return std::nullopt;
  auto scalar = [](const RawValue* raw) { return raw == nullptr ? Value() : raw->record(); };
  const Value runtime = scalar(m[0]), revision = scalar(m[1]), loadQuality = scalar(m[2]);
  if (!json::readString(&runtime, out.runtime) || !json::readString(&revision, out.routeRevision) ||
      !json::readBool(&loadQuality, out.loadQuality)) {
    return std::nullopt;
  }
  // Hints are kept as raw text, so a change in their order or spacing counts as a difference.
  out.loadHints = textOf(m[3]);
  out.loadProbeHints = textOf(m[4]);
  return out;
}

// Adds a member to a split; a name met twice makes the split fail.
bool addMember(std::map<std::string, std::string>& to, const RawMember& member) {
  // emplace keeps the first entry and reports false for a name already there, so a duplicate is
  // not silently dropped.
  return to.emplace(member.name, std::string(member.value.text())).second;
}

}  // namespace

FingerprintVerdict sameFingerprint(std::string_view current, std::string_view next) {
  std::optional<RuntimeMeta> a = readRuntimeMeta(current);
  std::optional<RuntimeMeta> b = readRuntimeMeta(next);
  if (!a || !b || !protocol::isHex24(a->runtime) || !protocol::isHex24(b->runtime)) return {};
  // The route revision counts only while load quality is on: with it off on both sides, revisions
  // may differ and the core is kept. Changes to other members, such as outbounds or routing, are
  // not looked at here, because the runtime id stands for them.
  bool same = a->runtime == b->runtime && a->inbounds == b->inbounds && a->loadQuality == b->loadQuality &&
              (!a->loadQuality || a->routeRevision == b->routeRevision) && a->loadHints == b->loadHints &&
              a->loadProbeHints == b->loadProbeHints;
  return {same, true};
}

std::optional<RuntimeSplit> splitRuntimeMeta(std::string_view configuration) {
  std::optional<std::vector<RawMember>> members = topMembers(configuration);
  if (!members) return std::nullopt;
  RuntimeSplit split;
  bool metaSeen = false;
  for (const RawMember& member : *members) {
    if (member.name != "meta") {
      if (!addMember(split.members, member)) return std::nullopt;
      continue;
    }
    std::optional<std::vector<RawMember>> metaMembers = member.value.members();
    // A second meta is refused, since merging its members into the first would hide the duplicate.
    if (!metaMembers || metaSeen) return std::nullopt;
    metaSeen = true;
    for (const RawMember& metaMember : *metaMembers) {
      if (metaMember.name == "kaloRouteRevision" || metaMember.name == "kaloRoutes") continue;
      if (!addMember(split.meta, metaMember)) return std::nullopt;
    }
  }
  return split;
}

bool sameRuntimeConfig(std::string_view current, std::string_view next) {
  if (current == next) return true;
  FingerprintVerdict verdict = sameFingerprint(current, next);
  // A decided "different" is final; the full comparison below runs only when the fingerprint could
  // not tell.
  if (verdict.decided) return verdict.same;
  std::optional<RuntimeSplit> a = splitRuntimeMeta(current);
  std::optional<RuntimeSplit> b = splitRuntimeMeta(next);
  // The maps are ordered by name, so the order of members does not matter, while the text inside
  // each value does.
  return a && b && *a == *b;
}

}  // namespace kalo::engine
