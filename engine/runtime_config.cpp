#include "engine/runtime_config.h"

#include "common/json/record_reader.h"
#include "common/json/strict_json.h"
#include "common/protocol/formats.h"

#include <array>

namespace kalo::engine {
namespace {

using json::Value;

// The JSON text of a member. Configurations come from the rewrite, which
// writes canonical JSON, so re-encoding gives back the bytes it wrote.
std::string textOf(const Value* value) { return value == nullptr ? std::string() : value->dump(); }

// What the fingerprint compares, read from one configuration.
struct RuntimeMeta {
  std::string inbounds;
  std::string runtime;
  std::string routeRevision;
  bool loadQuality = false;
  std::string loadHints;
  std::string loadProbeHints;
};

std::optional<RuntimeMeta> readRuntimeMeta(std::string_view configuration) {
  std::optional<Value> document = json::parseStrict(configuration);
  if (!document) return std::nullopt;
  static constexpr std::array<std::string_view, 2> top{"inbounds", "meta"};
  std::array<const Value*, top.size()> t{};
  if (!json::matchMembers(*document, top, t, json::UnknownMembers::Ignore)) return std::nullopt;

  static constexpr std::array<std::string_view, 5> metaNames{"kaloRuntime", "kaloRouteRevision", "kaloLoadQuality",
                                                             "kaloLoadHints", "kaloLoadProbeHints"};
  std::array<const Value*, metaNames.size()> m{};
  RuntimeMeta out;
  out.inbounds = textOf(t[0]);
  if (t[1] != nullptr) {
    if (!json::matchMembers(*t[1], metaNames, m, json::UnknownMembers::Ignore) ||
        !json::readString(m[0], out.runtime) || !json::readString(m[1], out.routeRevision) ||
        !json::readBool(m[2], out.loadQuality)) {
      return std::nullopt;
    }
    out.loadHints = textOf(m[3]);
    out.loadProbeHints = textOf(m[4]);
  }
  return out;
}

}  // namespace

FingerprintVerdict sameFingerprint(std::string_view current, std::string_view next) {
  std::optional<RuntimeMeta> a = readRuntimeMeta(current);
  std::optional<RuntimeMeta> b = readRuntimeMeta(next);
  if (!a || !b || !protocol::isHex24(a->runtime) || !protocol::isHex24(b->runtime)) return {};
  bool same = a->runtime == b->runtime && a->inbounds == b->inbounds && a->loadQuality == b->loadQuality &&
              (!a->loadQuality || a->routeRevision == b->routeRevision) && a->loadHints == b->loadHints &&
              a->loadProbeHints == b->loadProbeHints;
  return {same, true};
}

std::optional<RuntimeSplit> splitRuntimeMeta(std::string_view configuration) {
  std::optional<Value> document = json::parseStrict(configuration);
  if (!document || !document->is_object()) return std::nullopt;
  RuntimeSplit split;
  for (const auto& [key, value] : document->items()) {
    if (key != "meta") {
      split.members.emplace(key, value.dump());
      continue;
    }
    if (!value.is_object()) return std::nullopt;
    for (const auto& [metaKey, metaValue] : value.items()) {
      if (metaKey != "kaloRouteRevision" && metaKey != "kaloRoutes") split.meta.emplace(metaKey, metaValue.dump());
    }
  }
  return split;
}

bool sameRuntimeConfig(std::string_view current, std::string_view next) {
  if (current == next) return true;
  FingerprintVerdict verdict = sameFingerprint(current, next);
  if (verdict.decided) return verdict.same;
  std::optional<RuntimeSplit> a = splitRuntimeMeta(current);
  std::optional<RuntimeSplit> b = splitRuntimeMeta(next);
  return a && b && *a == *b;
}

}  // namespace kalo::engine
