#include "app/features/android_auto/connection/auto_profile.h"

#include "common/protocol/formats.h"
#include "common/protocol/request.h"

namespace kalo::app {

namespace {

// A meta value as text: a text as itself, an absent member as "null", any
// other value as its JSON.
std::string textForm(const Json* value) {
  if (value == nullptr) return "null";
  if (value->is_string()) return value->get<std::string>();
  return encodeJson(*value);
}

// A hint list of the meta as the engine reads it from a line sent at
// `sentAt`: only the entries whose "until" lies within the engine's window,
// and "null" when none is left (the engine then writes no list).
std::string hintsAsRead(const Json* list, std::int64_t sentAt, std::int64_t window) {
  if (list == nullptr) return "null";
  if (!list->is_array()) return encodeJson(*list);
  Json kept = Json::array();
  for (const Json& entry : *list) {
    const std::optional<std::int64_t> until = integerMember(entry, "until");
    if (until && protocol::inHintWindow(*until, sentAt, window)) kept.push_back(entry);
  }
  return kept.empty() ? "null" : encodeJson(kept);
}

}  // namespace

std::optional<std::string> AutoProfile::runtimeKey(std::int64_t sentAt) const {
  const std::string& profile = fields_.profile;
  std::optional<Json> decoded = decodeKeepingNumbers(profile);
  if (!decoded) return std::nullopt;
  const Json* meta = member(*decoded, "meta");
  if (meta == nullptr || !meta->is_object()) return std::nullopt;
  std::optional<std::string> runtime = textMember(*meta, "kaloRuntime");
  if (!runtime || !protocol::isHex24(*runtime)) return std::nullopt;

  std::string key = *runtime;
  key += '\0';
  const Json* quality = member(*meta, "kaloLoadQuality");
  if (quality != nullptr && quality->is_boolean() && quality->get<bool>()) {
    key += "load:" + textForm(member(*meta, "kaloRouteRevision"));
  }
  key += '\0';
  key += hintsAsRead(member(*meta, "kaloLoadHints"), sentAt, protocol::kLoadHintWindowSeconds);
  key += '\0';
  key += hintsAsRead(member(*meta, "kaloLoadProbeHints"), sentAt, protocol::kProbeHintWindowSeconds);
  return key;
}

bool AutoProfile::sameRuntime(const AutoProfile* other, std::int64_t sentAt, std::int64_t otherSentAt) const {
  const std::optional<std::string> key = runtimeKey(sentAt);
  return key && other != nullptr && other->runtimeKey(otherSentAt) == key;
}

AutoProfile AutoProfile::forRefresh(const AutoProfile* running) const {
  if (running == nullptr) return *this;
  const std::string& runningSource = running->source().value_or(running->profile());
  const std::string& ownSource = fields_.source.value_or(fields_.profile);
  if (runningSource != ownSource) return *this;
  Fields refreshed = fields_;
  refreshed.profile = running->profile();
  refreshed.loadHints = running->loadHints();
  refreshed.loadProbeHints = running->loadProbeHints();
  return AutoProfile(std::move(refreshed));
}

AutoAccessError::AutoAccessError(Wording text, bool inactive, std::optional<std::chrono::seconds> retryAfter)
    : message_(text),
      inactive_(inactive),
      retryAfter_(retryAfter),
      what_(inactive ? "Auto mode refused: the subscription is inactive" : "Auto mode refused") {}

}  // namespace kalo::app
