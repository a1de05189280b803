// The profile rewrite on arbitrary bytes: never crashes, however deep or odd
// the profile, and a configuration it writes is one JSON object within the
// nesting bound that the restart decision and the revision reader can take
// apart, in which every member the rewrite copies holds the profile's bytes.
#include "engine/runtime_config.h"
#include "engine/tun_config.h"

#include <cstdint>
#include <cstdlib>
#include <span>
#include <string_view>
#include <vector>

using namespace kalo;

namespace {

using json::RawMember;
using json::RawValue;

constexpr std::int64_t kNow = 1'700'000'000;
const std::string kRevision = "89abcdef0123456789abcdef";

// Hints that fit the routes of the seed profiles, so that the meta paths run.
const std::vector<protocol::LoadHint> kHints{
    {kRevision, "aaaaaaaaaaaaaaaaaaaaaaaa", "111111111111111111111111", kNow + 60, 5'000'000, "down"},
    {kRevision, "aaaaaaaaaaaaaaaaaaaaaaaa", "222222222222222222222222", kNow + 120, 7, "up"}};
const std::vector<protocol::LoadProbeHint> kProbes{
    {"111111111111111111111111", "222222222222222222222222", kRevision, kNow + 60, "up", "wifi"}};

void require(bool condition) {
  if (!condition) std::abort();
}

// The member named `name`, which the rewrite has seen at most once.
const RawValue* memberOf(std::span<const RawMember> members, std::string_view name) {
  const RawValue* found = nullptr;
  require(json::findMember(members, name, found));
  return found;
}

std::vector<RawMember> membersOf(const RawValue* value) {
  require(value != nullptr);
  std::optional<std::vector<RawMember>> members = value->members();
  require(members.has_value());
  return *members;
}

// A list's elements; none for null.
std::vector<RawValue> elementsOf(const RawValue* value) {
  require(value != nullptr);
  if (value->isNull()) return {};
  std::optional<std::vector<RawValue>> elements = value->elements();
  require(elements.has_value());
  return *elements;
}

// `to` holds the elements of `from` as written, from index `at` on.
void requireElementsKept(const std::vector<RawValue>& from, const std::vector<RawValue>& to, std::size_t at) {
  require(to.size() >= at + from.size());
  for (std::size_t i = 0; i < from.size(); ++i) require(to[at + i].text() == from[i].text());
}

// Every member the rewrite copies, compared by its bytes: outbounds with the
// DNS outbound after them, routing with the DNS rule before its rules, dns
// and the tuning sections whole, and the first inbound's sniffing.
void requireCopiedMembersKept(std::string_view profileText, const RawValue& config) {
  std::optional<RawValue> profileValue = RawValue::read(profileText, engine::kMaxProfileDepth);
  require(profileValue.has_value());
  const std::vector<RawMember> profile = membersOf(&*profileValue);
  const std::vector<RawMember> written = membersOf(&config);

  const std::vector<RawValue> outbounds = elementsOf(memberOf(profile, "outbounds"));
  const std::vector<RawValue> writtenOutbounds = elementsOf(memberOf(written, "outbounds"));
  require(writtenOutbounds.size() == outbounds.size() + 1);
  requireElementsKept(outbounds, writtenOutbounds, 0);

  const std::vector<RawMember> routing = membersOf(memberOf(profile, "routing"));
  const std::vector<RawMember> writtenRouting = membersOf(memberOf(written, "routing"));
  require(writtenRouting.size() == routing.size());
  for (std::size_t i = 0; i < routing.size(); ++i) {
    require(writtenRouting[i].nameText == routing[i].nameText);
    if (routing[i].name != "rules") {
      require(writtenRouting[i].value.text() == routing[i].value.text());
      continue;
    }
    const std::vector<RawValue> rules = elementsOf(&routing[i].value);
    const std::vector<RawValue> writtenRules = elementsOf(&writtenRouting[i].value);
    require(writtenRules.size() == rules.size() + 1);
    requireElementsKept(rules, writtenRules, 1);
  }

  for (std::string_view name : {"dns", "observatory", "burstObservatory", "policy"}) {
    const RawValue* copied = memberOf(profile, name);
    const RawValue* kept = memberOf(written, name);
    require((copied == nullptr) == (kept == nullptr));
    require(copied == nullptr || kept->text() == copied->text());
  }

  const std::vector<RawValue> inbounds = elementsOf(memberOf(profile, "inbounds"));
  const std::vector<RawValue> tun = elementsOf(memberOf(written, "inbounds"));
  require(tun.size() == 1);
  const std::vector<RawMember> tunMembers = membersOf(&tun[0]);
  const std::vector<RawMember> firstInbound = inbounds.empty() ? std::vector<RawMember>() : membersOf(&inbounds[0]);
  const RawValue* sniffing = memberOf(firstInbound, "sniffing");
  const RawValue* keptSniffing = memberOf(tunMembers, "sniffing");
  require((sniffing == nullptr) == (keptSniffing == nullptr));
  require(sniffing == nullptr || keptSniffing->text() == sniffing->text());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  engine::TunConfig result = engine::forTunnelWithHints(text, kHints, kProbes, kNow);
  const auto* config = std::get_if<std::string>(&result);
  if (config == nullptr) return 0;

  std::optional<json::RawValue> document = json::RawValue::read(*config, engine::kMaxProfileDepth);
  if (!document || !document->isObject()) std::abort();
  requireCopiedMembersKept(text, *document);
  // The engine writes every top-level and meta name once, so the split works.
  if (!engine::splitRuntimeMeta(*config)) std::abort();
  (void)engine::sameFingerprint(*config, *config);
  const std::string revision = engine::configRevision(*config);
  if (!revision.empty() && revision.size() != 24) std::abort();
  return 0;
}
