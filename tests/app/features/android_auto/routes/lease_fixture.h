#pragma once

// Offline leases made by hand, as a writer would store them, and a fixture
// whose lease reads go to a secure store in memory that a test can hold,
// fail or watch.
#include "app/core/json/json_values.h"
#include "app/features/android_auto/routes/mobile_lease.h"
#include "tests/app/features/android_auto/routes/routes_fixture.h"
#include "tests/app/support/waits.h"
#include "tests/support/memory_secure_store.h"

#include <QByteArray>

#include <zlib.h>

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

namespace kalo::app::testing {

constexpr std::int64_t kNowSeconds = 1'700'000'000;  // the virtual clock's start
constexpr char kLeaseKey[] = "brio_mobile_lease_7_31_2";
constexpr char kActiveKey[] = "brio_active_lease_brio_attempt_7_31_2_";
constexpr char kAttempt[] = "5f0c1b9e-3d2a-4c8e-9a7b-1e2d3c4b5a69";

// gzip of `bytes` at `level` (0 stores them as they are).
inline std::string gzipped(std::string_view bytes, int level = Z_BEST_COMPRESSION, int windowBits = 15 + 16) {
  z_stream stream{};
  if (deflateInit2(&stream, level, Z_DEFLATED, windowBits, 9, Z_DEFAULT_STRATEGY) != Z_OK) {
    throw std::runtime_error("deflateInit2");
  }
  std::string out(deflateBound(&stream, static_cast<uLong>(bytes.size())) + 64, '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
  stream.avail_in = static_cast<uInt>(bytes.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  const int status = deflate(&stream, Z_FINISH);
  out.resize(stream.total_out);
  deflateEnd(&stream);
  if (status != Z_STREAM_END) throw std::runtime_error("deflate");
  return out;
}

inline std::string base64(std::string_view bytes, QByteArray::Base64Options options = QByteArray::Base64Encoding) {
  return QByteArray(bytes.data(), static_cast<qsizetype>(bytes.size())).toBase64(options).toStdString();
}

// The stored text of a lease: standard Base64 of its gzipped JSON.
inline std::string leaseText(const Json& lease) { return base64(gzipped(lease.dump())); }

// A usable section named `name` (kept in its meta's "note").
inline Json section(const std::string& name) {
  return Json{
      {"outbounds", Json::array({Json{{"tag", "r1"}, {"protocol", "vless"}}})},
      {"routing", Json{{"rules", Json::array()}}},
      {"meta", Json{{"note", name},
                    {"kaloRouteRevision", hex('b')},
                    {"kaloRoutes", Json{{"r1", Json{{"routeId", hex('1')}, {"country", "DE"}, {"tech", "vless"}}},
                                        {"r2", Json{{"routeId", hex('2')}}},
                                        {"r3", Json{{"routeId", "not-a-route"}}},
                                        {"r4", "no object"}}}}}};
}

// A lease of account 7, device 31 of generation 2, valid from 100 s ago
// for an hour.
inline Json leaseOf(std::int64_t now = kNowSeconds) {
  return Json{{"account", kAccount},
              {"device", 31},
              {"generation", 2},
              {"issuedAt", now - 100},
              {"expiresAt", now + 3'600},
              {"domestic", section("domestic")},
              {"ordinary", section("ordinary")}};
}

inline AuthAuthenticated withDevice(std::int64_t account = kAccount) {
  return signedIn(account, deviceToken(account, 31, 2));
}

inline QualityLink cellular(const QString& id = "cell-1") {
  return QualityLink{std::nullopt, "cellular", id, "wwan-1", true};
}

// The note a lease profile's meta carries, or none.
inline std::optional<std::string> sectionOf(const std::optional<AutoProfile>& profile) {
  if (!profile) return std::nullopt;
  const std::optional<Json> decoded = decodeJson(profile->profile());
  const Json* meta = decoded ? member(*decoded, "meta") : nullptr;
  return meta ? textMember(*meta, "note") : std::nullopt;
}

class LeaseFixture : public RoutesFixture {
 protected:
  LeaseFixture() {
    MobileLease::useStores([this](std::string key) { return readSecure(std::move(key)); },
                           [this] { return Preferences::open(dir_.path()); });
    secure_.entries()[kLeaseKey] = leaseText(leaseOf());
  }
  ~LeaseFixture() override {
    MobileLease::useStores({}, {});
    MobileLease::denied().clear();
    MobileLease::revocations().clear();
  }

  QCoro::Task<std::optional<std::string>> readSecure(std::string key) {
    if (onRead_) onRead_();
    co_await hold_.pass();
    co_return secure_.read(key);
  }
  std::optional<AutoProfile> read(const QString& transport = "cellular", std::optional<QString> country = std::nullopt,
                                  const AuthAuthenticated& auth = withDevice()) {
    return QCoro::waitFor(MobileLease::read(auth, transport, std::move(country)));
  }

  testing_support::MemorySecureStore secure_;
  Hold hold_;
  std::function<void()> onRead_;
};

}  // namespace kalo::app::testing
