/*
 * Checks how MobileLease::device finds the device identity in a session's access token. A table of
 * tokens, good and malformed, goes through signedIn() into a session of account 7, and the
 * identity found is compared with the expected one. A token gives an identity only if it has three
 * parts, its middle part decodes to a JSON object, and that object names the session's own
 * account.
 */
#include "app/features/android_auto/routes/mobile_lease.h"

#include "app/core/json/json_values.h"
#include "tests/app/features/android_auto/routes/routes_fixture.h"

#include <QByteArray>

#include <gtest/gtest.h>

namespace kalo::app {
namespace {

using testing::tokenWith;

// The account is 7 unless told otherwise, and a token's "sub" has to match it as the text "7"; the
// number 7 is refused.
AuthAuthenticated signedIn(const QString& token, std::int64_t account = 7) {
  return AuthAuthenticated(LoginMethod::email, Account{account, "a@b.c", true, false}, token, "refresh");
}

TEST(MobileLease, TheDeviceComesFromTheAccessToken) {
  const struct {
    const char* what;
    QString token;
    std::optional<DeviceIdentity> device;
  } cases[] = {
      {"the claims", tokenWith(R"({"sub":"7","device_id":31,"device_generation":2})"), DeviceIdentity{31, 2}},
      // 55 bytes of claims: base64 that needs padding added back.
      {"without padding", tokenWith(R"({"sub":"7","device_id":3,"device_generation":4,"x":"y"})"),
       DeviceIdentity{3, 4}},
      {"with its padding",
       QStringLiteral("eyJhbGciOiJIUzI1NiJ9.") +
           QString::fromLatin1(QByteArray(R"({"sub":"7","device_id":3,"device_generation":4,"x":"y"})")
                                   .toBase64(QByteArray::Base64UrlEncoding)) +
           QStringLiteral(".c2ln"),
       DeviceIdentity{3, 4}},
      {"sub as a number", tokenWith(R"({"sub":7,"device_id":31,"device_generation":2})"), std::nullopt},
      {"another account", tokenWith(R"({"sub":"8","device_id":31,"device_generation":2})"), std::nullopt},
      {"no generation", tokenWith(R"({"sub":"7","device_id":31})"), std::nullopt},
      {"a float id", tokenWith(R"({"sub":"7","device_id":31.0,"device_generation":2})"), std::nullopt},
      {"a list", tokenWith(R"([1,2,3])"), std::nullopt},
      {"not JSON", tokenWith("sub=7"), std::nullopt},
      {"two parts", QStringLiteral("a.b"), std::nullopt},
      {"four parts", tokenWith(R"({"sub":"7","device_id":31,"device_generation":2})") + ".x", std::nullopt},
      {"not base64url", QStringLiteral("a.b*c.d"), std::nullopt},
  };
  // A malformed token is an ordinary case with no identity, not an error. Both ids have to be
  // integers, so 31.0 fails where 31 passes.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(MobileLease::device(signedIn(c.token)), c.device);
  }
}

}  // namespace
}  // namespace kalo::app
