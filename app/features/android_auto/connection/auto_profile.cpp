#include "app/features/android_auto/connection/auto_profile.h"

#include "common/protocol/formats.h"

namespace kalo::app {

namespace {

// A meta value as text: a text as itself, an absent member as "null", any
// other value as its JSON.
std::string textForm(const Json* value) {
  if (value == nullptr) return "null";
  if (value->is_string()) return value->get<std::string>();
  return encodeJson(*value);
}

std::string encodedOrNull(const Json* value) { return value == nullptr ? "null" : encodeJson(*value); }

std::optional<std::string> computeRuntimeKey(const std::string& profile) {
  std::optional<Json> decoded = decodeJson(profile);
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
  key += encodedOrNull(member(*meta, "kaloLoadHints"));
  key += '\0';
  key += encodedOrNull(member(*meta, "kaloLoadProbeHints"));
  return key;
}

}  // namespace

const std::optional<std::string>& AutoProfile::runtimeKey() const {
  if (!keyComputed_) {
    key_ = computeRuntimeKey(fields_.profile);
    keyComputed_ = true;
  }
  return key_;
}

bool AutoProfile::sameRuntime(const AutoProfile* other) const {
  const std::optional<std::string>& key = runtimeKey();
  return key && other != nullptr && other->runtimeKey() == key;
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

AutoAccessError::AutoAccessError(QString message, bool inactive, std::optional<std::chrono::seconds> retryAfter)
    : message_(std::move(message)), inactive_(inactive), retryAfter_(retryAfter), what_(message_.toStdString()) {}

}  // namespace kalo::app
