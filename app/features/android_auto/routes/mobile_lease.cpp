/*
 * Turns a stored text into a ready connection profile for a cellular network. A read builds its
 * key from the ids in the access token, fetches the text on a pool thread within a time limit,
 * unpacks it layer by layer, and checks owner and validity before it picks one of two sections.
 * The deny set and the revocation counts are static state shared by all reads; they are looked at
 * before and after the wait, so that a change made meanwhile voids the result. Store overrides
 * must be in place before a read starts to have an effect on it.
 */
#include "app/features/android_auto/routes/mobile_lease.h"

#include "app/core/app_info.h"
#include "app/core/async/shared_task.h"
#include "app/core/storage/preferences.h"
#include "app/core/time/app_clock.h"
#include "app/features/android_auto/connection/route_directory.h"
#include "platform/secure_store.h"

#include <QByteArray>
#include <QCoreApplication>
#include <QList>
#include <QLoggingCategory>
#include <QMetaObject>
#include <QThreadPool>

#include <zlib.h>

#include <array>
#include <exception>

namespace kalo::app {
namespace {

Q_LOGGING_CATEGORY(lcMobileLease, "kalo.routes.lease")

constexpr char kKeyPrefix[] = "brio_mobile_lease_";
// Appended to the whole lease key in the preferences: the mark for "brio_mobile_lease_7_3_1" is
// under "brio_mobile_lease_7_3_1_blocked".
constexpr char kBlockedSuffix[] = "_blocked";

std::string decimal(std::int64_t n) { return std::to_string(n); }

struct Stores {
  MobileLease::SecureRead secure;
  MobileLease::OpenPreferences preferences;
};

// Built on first use with both functions empty, which the two getters below take as "use the
// default".
Stores& stores() {
  static Stores configured;
  return configured;
}

MobileLease::SecureRead secureRead() {
  if (stores().secure) return stores().secure;
  // The default store is opened once, on the first read that needs it, and kept until the process
  // ends; later changes of the data folder do not reach it.
  static const MobileLease::SecureRead user = MobileLease::readerOf(
      std::shared_ptr<platform::SecureStore>(platform::openSecureStore(AppInfo::dataFolder().toStdString())));
  return user;
}

std::shared_ptr<Preferences> openPreferences() {
  if (stores().preferences) return stores().preferences();
  return Preferences::openDefault();
}

// The read runs on a pool thread; its value or exception comes back to the
// event loop, where the waiter resumes.
QCoro::Task<std::optional<std::string>> readOnWorker(std::shared_ptr<platform::SecureStore> store, std::string key) {
  using Outcome = SharedOutcome<std::optional<std::string>>;
  // Without an application object there is no event loop to post the result to, so the read runs
  // on the caller's thread.
  QObject* loop = QCoreApplication::instance();
  if (loop == nullptr) co_return store->read(key);
  auto outcome = std::make_shared<Outcome>();
  // The job holds its own copies of the store pointer and the key, so it can finish after the
  // waiter has given up on the time limit.
  QThreadPool::globalInstance()->start([store, key, outcome, loop]() mutable {
    std::optional<std::string> value;
    std::exception_ptr error;
    try {
      value = store->read(key);
    } catch (...) {
      // An exception must not leave a pool job, so it is carried over as a value.
      error = std::current_exception();
    }
    // The outcome moves into the call, so that it is released on the
    // event loop's thread, which made it.
    QMetaObject::invokeMethod(
        loop,
        [outcome = std::move(outcome), value = std::move(value), error]() mutable {
          if (error) {
            outcome->error = error;
          } else {
            outcome->value.emplace(std::move(value));
          }
          // Comes last, so that a waiter it resumes finds the error or the value already in place.
          outcome->completion.finish();
        },
        Qt::QueuedConnection);
  });
  std::optional<std::string> text = co_await awaitOutcome(outcome);
  co_return text;
}

// Standard Base64 in its one canonical form: padded, the standard
// alphabet, no whitespace, unused bits zero.
std::optional<QByteArray> strictBase64(std::string_view text) {
  const QByteArray encoded(text.data(), static_cast<qsizetype>(text.size()));
  QByteArray::FromBase64Result decoded =
      QByteArray::fromBase64Encoding(encoded, QByteArray::Base64Encoding | QByteArray::AbortOnBase64DecodingErrors);
  // Encoding again and comparing catches what the decoder accepts: "QR==" gives the same byte as
  // "QQ==", encodes back to "QQ==" and is therefore refused.
  if (!decoded || decoded.decoded.toBase64(QByteArray::Base64Encoding) != encoded) return std::nullopt;
  return std::move(decoded.decoded);
}

// One gzip member and nothing after it, inflated to at most `limit` bytes.
std::optional<std::string> gunzip(const QByteArray& data, std::size_t limit) {
  z_stream stream{};
  // 15 is the largest window, and adding 16 makes zlib accept a gzip header only, not zlib or raw
  // deflate data.
  if (inflateInit2(&stream, 15 + 16) != Z_OK) return std::nullopt;
  // Frees the inflate state on each return below; it is made only after the init succeeded.
  const std::unique_ptr<z_stream, int (*)(z_stream*)> ending(&stream, inflateEnd);
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.constData()));
  stream.avail_in = static_cast<uInt>(data.size());
  std::string out;
  std::array<char, 64 * 1024> chunk{};
  int status = Z_OK;
  // Ends at Z_STREAM_END. Truncated data cannot end it: once the input is used up, inflate makes
  // no progress and returns Z_BUF_ERROR, which gives none.
  while (status == Z_OK) {
    stream.next_out = reinterpret_cast<Bytef*>(chunk.data());
    stream.avail_out = static_cast<uInt>(chunk.size());
    status = inflate(&stream, Z_NO_FLUSH);
    if (status != Z_OK && status != Z_STREAM_END) return std::nullopt;
    const std::size_t produced = chunk.size() - stream.avail_out;
    // Written as a difference because `out` never exceeds the limit, so it cannot wrap. With a
    // limit of 100 and 90 bytes kept, 11 more are refused before they are appended.
    if (produced > limit - out.size()) return std::nullopt;
    out.append(chunk.data(), produced);
  }
  // Input left after the end of the stream is a second member or trailing bytes.
  if (stream.avail_in != 0) return std::nullopt;
  return out;
}

bool blocked(const std::string& key) {
  const std::shared_ptr<Preferences> preferences = openPreferences();
  // Without the store the mark cannot be ruled out.
  if (!preferences) return true;
  const std::optional<Preferences::Value> mark = preferences->get(key + kBlockedSuffix);
  // A missing mark, or one that is not a boolean, does not block.
  return mark && mark->is_boolean() && mark->get<bool>();
}

// Division truncates towards zero, so negative times with a remainder need one less: 1500 gives 1,
// -1500 gives -2, and -2000 stays -2.
std::int64_t floorSeconds(std::int64_t ms) { return ms / 1000 - (ms % 1000 < 0 ? 1 : 0); }

}  // namespace

void MobileLease::useStores(SecureRead secure, OpenPreferences preferences) {
  // Both members are replaced together: setting just one puts the other back to its default.
  stores() = Stores{std::move(secure), std::move(preferences)};
}

MobileLease::SecureRead MobileLease::readerOf(std::shared_ptr<platform::SecureStore> store) {
  // The store goes into the coroutine by value, so a read under way outlives the function object
  // that started it.
  return [store = std::move(store)](std::string key) { return readOnWorker(store, std::move(key)); };
}

std::set<std::string>& MobileLease::denied() {
  static std::set<std::string> keys;
  return keys;
}

// A key without an entry counts as 0 in version(), so a first revocation must store another number
// for a running read to notice it.
std::map<std::string, std::int64_t>& MobileLease::revocations() {
  static std::map<std::string, std::int64_t> counts;
  return counts;
}

std::optional<DeviceIdentity> MobileLease::device(const AuthAuthenticated& auth) {
  const QList<QByteArray> parts = auth.accessToken().toUtf8().split('.');
  if (parts.size() != 3) return std::nullopt;
  // Tokens leave the padding out, which the decoder does without.
  const QByteArray::FromBase64Result decoded =
      QByteArray::fromBase64Encoding(parts[1], QByteArray::Base64UrlEncoding | QByteArray::AbortOnBase64DecodingErrors);
  if (!decoded) return std::nullopt;
  const std::optional<Json> claims =
      decodeJson(std::string_view(decoded.decoded.constData(), static_cast<std::size_t>(decoded.decoded.size())));
  if (!claims || !claims->is_object()) return std::nullopt;
  // Ties the claims to the signed-in account. The comparison is textual, so account 7 needs "7",
  // and a missing "sub" does not match.
  if (textMember(*claims, "sub") != std::to_string(auth.account().id)) return std::nullopt;
  const std::optional<std::int64_t> id = integerMember(*claims, "device_id");
  const std::optional<std::int64_t> generation = integerMember(*claims, "device_generation");
  if (!id || !generation) return std::nullopt;
  return DeviceIdentity{*id, *generation};
}

std::optional<std::string> MobileLease::key(const AuthAuthenticated& auth) {
  const std::optional<DeviceIdentity> identity = device(auth);
  if (!identity) return std::nullopt;
  // The generation is part of the key, so a device with a new generation no longer finds the lease
  // of the former one.
  return kKeyPrefix + decimal(auth.account().id) + "_" + decimal(identity->id) + "_" + decimal(identity->generation);
}

std::int64_t MobileLease::version(const AuthAuthenticated& auth) {
  const std::optional<std::string> leaseKey = key(auth);
  if (!leaseKey) return 0;
  const auto found = revocations().find(*leaseKey);
  return found == revocations().end() ? 0 : found->second;
}

std::optional<Json> MobileLease::decode(std::string_view text) {
  // Checked before anything is copied or decoded; 350,000 characters unpack to at most 262,500
  // bytes of gzip data.
  if (text.size() > kMaxText) return std::nullopt;
  const std::optional<QByteArray> packed = strictBase64(text);
  if (!packed) return std::nullopt;
  const std::optional<std::string> content = gunzip(*packed, kMaxContent);
  // The JSON reader refuses text that is not UTF-8.
  // Its sections are profiles, passed on with numbers of any size.
  return content ? decodeKeepingNumbers(*content) : std::nullopt;
}

QCoro::Task<std::optional<AutoProfile>> MobileLease::read(AuthAuthenticated auth, QString transport,
                                                          std::optional<QString> country) {
  try {
    if (transport != QLatin1String("cellular")) co_return std::nullopt;
    const std::optional<std::string> leaseKey = key(auth);
    if (!leaseKey) co_return std::nullopt;
    // Taken before the wait, to be compared with the count after it.
    const std::int64_t before = version(auth);
    if (denied().contains(*leaseKey) || blocked(*leaseKey)) co_return std::nullopt;

    const SecureRead reader = secureRead();
    QCoro::Task<std::optional<std::optional<std::string>>> reading = withTimeout(reader(*leaseKey), kReadLimit);
    // The outer optional is empty when the time ran out, the inner one when the store has no text
    // under the key.
    const std::optional<std::optional<std::string>> text = co_await std::move(reading);
    if (!text) {
      qCInfo(lcMobileLease) << "the lease was not read within" << kReadLimit.count() << "ms";
      co_return std::nullopt;
    }
    // Other work ran on the event loop during the wait, so a lease denied or revoked meanwhile is
    // dropped even though its text arrived.
    if (version(auth) != before || denied().contains(*leaseKey)) co_return std::nullopt;
    if (!*text) co_return std::nullopt;
    const std::optional<Json> lease = decode(**text);
    if (!lease) co_return std::nullopt;
    co_return select(*lease, auth, country, floorSeconds(AppClock::instance().nowMs()));
  } catch (const std::exception& error) {
    qCInfo(lcMobileLease) << "the lease could not be read:" << error.what();
  } catch (...) {
    qCInfo(lcMobileLease) << "the lease could not be read";
  }
  co_return std::nullopt;
}

std::optional<AutoProfile> MobileLease::select(const Json& lease, const AuthAuthenticated& auth,
                                               const std::optional<QString>& country, std::int64_t nowSeconds) {
  const std::optional<DeviceIdentity> identity = device(auth);
  if (!identity || !lease.is_object()) return std::nullopt;
  // A missing member compares unequal, so a lease that lacks one of the three is refused too.
  if (integerMember(lease, "account") != auth.account().id || integerMember(lease, "device") != identity->id ||
      integerMember(lease, "generation") != identity->generation) {
    return std::nullopt;
  }
  // Both times are in seconds. At 1,000,000 a lease that expires at 1,050,000 passes with an
  // issuedAt from 963,600 to 1,000,060.
  const std::optional<std::int64_t> issuedAt = integerMember(lease, "issuedAt");
  const std::optional<std::int64_t> expiresAt = integerMember(lease, "expiresAt");
  if (!issuedAt || !expiresAt) return std::nullopt;
  // In this order no sum or difference leaves 64 bits: expiresAt is above
  // now, and issuedAt below expiresAt.
  if (*issuedAt > nowSeconds + kIssueSkewSeconds || *expiresAt <= nowSeconds || *issuedAt >= *expiresAt ||
      *issuedAt < *expiresAt - kMaxLifetimeSeconds) {
    return std::nullopt;
  }

  // An unknown or empty country counts like "RU" and takes the domestic section; any other value
  // takes the ordinary one.
  const char* name = country && !country->isEmpty() && *country != QLatin1String("RU") ? "ordinary" : "domestic";
  const Json* section = member(lease, name);
  if (section == nullptr || !section->is_object()) return std::nullopt;
  const Json* outbounds = member(*section, "outbounds");
  const Json* routing = member(*section, "routing");
  if (outbounds == nullptr || !outbounds->is_array() || outbounds->empty() || routing == nullptr ||
      !routing->is_object()) {
    return std::nullopt;
  }

  Json profile = *section;
  const Json* meta = member(*section, "meta");
  // A "meta" that is not an object is replaced by a new one, so the mark below can be set in
  // either case.
  Json leaseMeta = meta != nullptr && meta->is_object() ? *meta : Json::object();
  leaseMeta["kaloMobileLease"] = name;
  profile["meta"] = std::move(leaseMeta);  // in its place when the section had one, else last

  AutoProfile::Fields fields;
  // Read from the changed profile, so that the directory and the encoded text come from the same
  // meta.
  fields.meta = RouteDirectory::fromMeta(member(profile, "meta"));
  fields.profile = encodeJson(profile);
  fields.expiresAt = *expiresAt;
  fields.updateInterval = kUpdateInterval;
  return AutoProfile(std::move(fields));
}

}  // namespace kalo::app
