// The profile rewrite on arbitrary bytes: never crashes, however deep or odd
// the profile, and a configuration it writes is one JSON object within the
// nesting bound that the restart decision and the revision reader can take
// apart.
#include "engine/runtime_config.h"
#include "engine/tun_config.h"

#include <cstdint>
#include <cstdlib>
#include <string_view>

using namespace kalo;

namespace {

constexpr std::int64_t kNow = 1'700'000'000;
const std::string kRevision = "89abcdef0123456789abcdef";

// Hints that fit the routes of the seed profiles, so that the meta paths run.
const std::vector<protocol::LoadHint> kHints{
    {kRevision, "aaaaaaaaaaaaaaaaaaaaaaaa", "111111111111111111111111", kNow + 60, 5'000'000, "down"},
    {kRevision, "aaaaaaaaaaaaaaaaaaaaaaaa", "222222222222222222222222", kNow + 120, 7, "up"}};
const std::vector<protocol::LoadProbeHint> kProbes{
    {"111111111111111111111111", "222222222222222222222222", kRevision, kNow + 60, "up", "wifi"}};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  engine::TunConfig result = engine::forTunnelWithHints(text, kHints, kProbes, kNow);
  const auto* config = std::get_if<std::string>(&result);
  if (config == nullptr) return 0;

  std::optional<json::RawValue> document = json::RawValue::read(*config, engine::kMaxProfileDepth);
  if (!document || !document->isObject()) std::abort();
  // The engine writes every top-level and meta name once, so the split works.
  if (!engine::splitRuntimeMeta(*config)) std::abort();
  (void)engine::sameFingerprint(*config, *config);
  const std::string revision = engine::configRevision(*config);
  if (!revision.empty() && revision.size() != 24) std::abort();
  return 0;
}
