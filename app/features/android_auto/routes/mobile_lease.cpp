#include "app/features/android_auto/routes/mobile_lease.h"

#include "app/core/json/json_values.h"

#include <QByteArray>
#include <QList>

namespace kalo::app {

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
  if (textMember(*claims, "sub") != std::to_string(auth.account().id)) return std::nullopt;
  const std::optional<std::int64_t> id = integerMember(*claims, "device_id");
  const std::optional<std::int64_t> generation = integerMember(*claims, "device_generation");
  if (!id || !generation) return std::nullopt;
  return DeviceIdentity{*id, *generation};
}

}  // namespace kalo::app
