// The session against the stand-in service over real TLS: the real client,
// token store, secure store and preferences, in a data folder of the test's.
#include "app/core/api/api_hosts.h"
#include "app/core/api/app_api_client.h"
#include "app/core/api/service_tunnel.h"
#include "app/core/auth/auth_api.h"
#include "app/core/auth/secure_token_store.h"
#include "app/core/device/device_info_collector.h"
#include "app/core/storage/preferences.h"
#include "app/features/account/account_api.h"
#include "app/features/auth/notifier/auth_notifier.h"
#include "platform/secure_store.h"
#include "tests/app/support/task_outcome.h"
#include "tests/support/standin_service.h"

#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace kalo::app {
namespace {

using testing::runToEnd;
using testing_support::StandinService;

// One run of the app's session: a provider container over the data folder.
class AppRun {
 public:
  AppRun(const QString& folder, const StandinService& service) {
    // Captures the folder by value and opens the preferences by path at each call, so the
    // factories below can keep it after the constructor has returned.
    auto preferences = [folder] { return Preferences::open(folder); };
    providers_.override(appApiClientProvider, [&service](ProviderContainer& c) {
      // The service is held by reference and has to outlive the run. The session is passed as a
      // function, looked up when the client asks for it, because the session is built from this
      // same container.
      return makeAppApiClient(ServiceTunnel::instance(), AppClock::instance(),
                              [&c]() -> AuthSession& { return readAuthSession(c); }, &service.routing(),
                              {apiHost()});  // the API host alone: no origin race
    });
    providers_.override(secureTokenStoreProvider, [folder, preferences](ProviderContainer&) {
      return std::make_unique<AppSecureTokenStore>(platform::openSecureStore(folder.toStdString()), preferences);
    });
    providers_.override(deviceInfoCollectorProvider, [preferences](ProviderContainer&) {
      return std::make_unique<DeviceInfoCollector>(preferences, [] {
        return platform::DeviceInfo{"desk", "Linux", 0};
      });
    });
    providers_.override(authNotifierProvider, [preferences](ProviderContainer& c) {
      auto notifier = std::make_unique<AuthNotifier>(c, AppClock::instance(), preferences);
      // Restores inside the factory, so the first session() call already returns a notifier that
      // has looked at the stored data.
      notifier->build();
      return notifier;
    });
  }
  AuthNotifier& session() { return providers_.read(authNotifierProvider); }
  ProviderContainer& providers() { return providers_; }

 private:
  ProviderContainer providers_;
};

// Whether any file below `folder` holds `text`.
bool anyFileHolds(const QString& folder, const QString& text) {
  QDirIterator files(folder, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
  while (files.hasNext()) {
    QFile file(files.next());
    // Compares raw UTF-8 bytes, so it finds text that was written as it is.
    if (file.open(QIODevice::ReadOnly) && file.readAll().contains(text.toUtf8())) return true;
  }
  return false;
}

// The paths below `folder`, itself among them, that others may read or enter.
QStringList openToOthers(const QString& folder) {
  // The group and other bits. A folder with mode 0700 shares none with the mask and passes; one
  // with 0755 shares 055 and is listed.
  constexpr QFileDevice::Permissions others = QFileDevice::ReadGroup | QFileDevice::WriteGroup | QFileDevice::ExeGroup |
                                              QFileDevice::ReadOther | QFileDevice::WriteOther | QFileDevice::ExeOther;
  QStringList out;
  // The iterator yields what lies below the folder but not the folder itself, so that is checked
  // apart.
  if ((QFileInfo(folder).permissions() & others) != 0) out << folder;
  QDirIterator paths(folder, QDir::Files | QDir::Dirs | QDir::Hidden | QDir::NoDotAndDotDot,
                     QDirIterator::Subdirectories);
  while (paths.hasNext()) {
    const QString path = paths.next();
    if ((QFileInfo(path).permissions() & others) != 0) out << path;
  }
  return out;
}

// Three runs over one data folder: the first signs in, the second restores, refreshes and signs
// out, and the third must start signed out. Each run is destroyed or done with before the next one
// matters, so what passes between them goes through the disk.
TEST(SessionEndToEnd, SignsInKeepsTheSessionRefreshesOnceAndSignsOut) {
  StandinService service({{apiHost().toStdString(), "127.0.0.31"}});
  service.enableSignIn();
  QTemporaryDir data;
  const QString folder = data.path();
  // As an earlier version left it: open to everyone.
  ASSERT_TRUE(QFile::setPermissions(folder, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner |
                                                QFileDevice::ReadGroup | QFileDevice::ExeGroup |
                                                QFileDevice::ReadOther | QFileDevice::ExeOther));

  QString accessToken;
  {
    AppRun run(folder, service);
    ASSERT_EQ(run.session().state(), AuthState(AuthUnauthenticated{}));
    auto challenge = runToEnd(run.providers().read(authApiProvider).requestLoginCode(LoginMethod::email, "a@b.c"));
    ASSERT_TRUE(challenge.value);
    const QString code = QString::fromStdString(service.latestCode());
    ASSERT_FALSE(runToEnd(run.session().verifyLoginCode(LoginMethod::email, challenge.value->id, code)).error);
    const auto* signedIn = std::get_if<AuthAuthenticated>(&run.session().state());
    ASSERT_TRUE(signedIn);
    EXPECT_EQ(signedIn->account().email, "a@b.c");
    // A copy for the second run, since `signedIn` points into the state of a notifier that ends
    // with this block.
    accessToken = signedIn->accessToken();
    // The e-mail found by the same search below shows that these two misses are not due to a
    // search that finds nothing.
    EXPECT_FALSE(anyFileHolds(folder, signedIn->accessToken()));
    EXPECT_FALSE(anyFileHolds(folder, signedIn->refreshToken()));
    // The account's e-mail is in the preferences: nothing there is open to others.
    EXPECT_TRUE(anyFileHolds(folder, "a@b.c"));
    // The folder began with mode 0755, so an empty list means that the app narrowed the folder
    // itself and not just the files it created.
    EXPECT_EQ(openToOthers(folder), QStringList());
  }
  {
    AppRun run(folder, service);
    const auto* restored = std::get_if<AuthAuthenticated>(&run.session().state());
    ASSERT_TRUE(restored);
    EXPECT_EQ(restored->accessToken(), accessToken);

    // A stale token: the client refreshes once and repeats with the new one.
    service.staleAccess();
    auto account = runToEnd(run.providers().read(accountApiProvider).get(restored->accessToken()));
    EXPECT_TRUE(account.value);
    int refreshes = 0;
    // The requests of both runs are counted. Signing in and restoring need no refresh, so the
    // single one comes from the stale token.
    for (const auto& record : service.requests()) refreshes += record["path"] == "/v1/auth/refresh" ? 1 : 0;
    EXPECT_EQ(refreshes, 1);
    // The state is read afresh, as the refresh replaced the session, while `accessToken` still
    // holds the value from the first run.
    EXPECT_NE(std::get<AuthAuthenticated>(run.session().state()).accessToken(), accessToken);

    ASSERT_FALSE(runToEnd(run.session().signOutThisDevice()).error);
    EXPECT_TRUE(service.signInState()["logoutReceived"].get<bool>());
    EXPECT_EQ(service.signInState()["sessions"], 0);  // the logout was taken, with the refreshed token
  }
  // A sign-out must outlast the process: a new container over the same folder finds no session to
  // restore.
  AppRun after(folder, service);
  EXPECT_EQ(after.session().state(), AuthState(AuthUnauthenticated{}));
}

// Tokens of a wrong form are refused at both places where they arrive, first in a sign-in and then
// in a refresh. Neither may change the state or reach the disk.
TEST(SessionEndToEnd, TokensOfAnotherFormAreNeverStored) {
  StandinService service({{apiHost().toStdString(), "127.0.0.31"}});
  service.enableSignIn();
  QTemporaryDir data;
  const QString folder = data.path();
  // In a raw string the backslashes reach the JSON parser, which turns them into a real line break
  // inside the refresh token. The access token has its three parts, so it is not the one at fault.
  const std::string verifiedWithALineBreak =
      R"({"access_token":"h.p.s","refresh_token":"r\r\n1","expires_in":900,)"
      R"("account":{"id":1,"email":"a@b.c","email_verified":true,"locale":"en","has_telegram":false},)"
      R"("device":{"id":1,"platform":"windows","name":null}})";

  StoredTokens signedInWith;
  {
    AppRun run(folder, service);
    AuthApi& api = run.providers().read(authApiProvider);
    auto challenge = runToEnd(api.requestLoginCode(LoginMethod::email, "a@b.c"));
    ASSERT_TRUE(challenge.value);
    // Answers one verify call with the body above, whatever code is sent. The next verify reaches
    // the service's own handling, so the same challenge can still be used with the real code.
    service.rule({{"path", "/v1/auth/tolva/otp/verify"}, {"times", 1}, {"body", verifiedWithALineBreak}});
    auto refused = runToEnd(run.session().verifyLoginCode(LoginMethod::email, challenge.value->id, "000000"));
    EXPECT_TRUE(testing::thrownAs<ApiBodyError>(refused));
    EXPECT_EQ(run.session().state(), AuthState(AuthUnauthenticated{}));

    // Signed in for real, a refresh answers an access token of two parts:
    // the repair fails and the session keeps its pair.
    const QString code = QString::fromStdString(service.latestCode());
    ASSERT_FALSE(runToEnd(run.session().verifyLoginCode(LoginMethod::email, challenge.value->id, code)).error);
    const auto* signedIn = std::get_if<AuthAuthenticated>(&run.session().state());
    ASSERT_TRUE(signedIn);
    // Copied because `signedIn` points into the notifier's state, and the values are needed again
    // after the run has ended.
    signedInWith = {signedIn->accessToken(), signedIn->refreshToken()};
    service.staleAccess();
    service.rule({{"path", "/v1/auth/refresh"},
                  {"times", 1},
                  {"body", R"({"access_token":"h.p","refresh_token":"r-2","expires_in":900})"}});
    // The stale token is refused and the refresh brings nothing usable, so the account request
    // ends without a value.
    EXPECT_FALSE(runToEnd(run.providers().read(accountApiProvider).get(signedInWith.accessToken)).value);
    const auto* after = std::get_if<AuthAuthenticated>(&run.session().state());
    ASSERT_TRUE(after);
    EXPECT_EQ(after->accessToken(), signedInWith.accessToken);
    EXPECT_EQ(after->refreshToken(), signedInWith.refreshToken);
  }
  // The checks above saw the state in memory. A new run reads the disk, so it would show "r-2" if
  // the refused pair had been written.
  AppRun restarted(folder, service);
  const auto* restored = std::get_if<AuthAuthenticated>(&restarted.session().state());
  ASSERT_TRUE(restored);
  EXPECT_EQ(restored->accessToken(), signedInWith.accessToken);
  EXPECT_EQ(restored->refreshToken(), signedInWith.refreshToken);
}

}  // namespace
}  // namespace kalo::app
