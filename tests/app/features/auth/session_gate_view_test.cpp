// The session gate's views: the saved-session screen rendered offscreen in
// each language, its pictures saved beside the test and checked to hold the
// screen's texts with a glyph for every character; and the gate's view
// following the gate's screens.
#include "app/core/i18n/app_lang.h"
#include "app/core/storage/preferences.h"
#include "app/core/theme/theme.h"
#include "app/features/account/privacy_notice.h"
#include "app/features/auth/notifier/auth_notifier.h"
#include "app/features/auth/session_gate.h"
#include "app/qml_module.h"
#include "tests/app/support/screen_checks.h"

#include <QDir>
#include <QImage>
#include <QPointer>
#include <QQuickItem>
#include <QQuickView>
#include <QQuickWindow>
#include <QSet>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace kalo::app {
namespace {

using testing::inkShare;
using testing::missingGlyphs;

// The state is set in the constructor, so a gate built on this double shows the saved-session
// screen from the start, with no load to wait for.
class UnreadableSession final : public AuthNotifier {
 public:
  explicit UnreadableSession(ProviderContainer& providers) : AuthNotifier(providers) {
    setState(SavedSessionUnavailable{});
  }
};
// A privacy notice accepted before the test begins.
class Accepted final : public PrivacyNoticeSeen {
 public:
  Accepted() : PrivacyNoticeSeen([] { return std::shared_ptr<Preferences>(); }) { setState(true); }
};

// The gate's neighbours for a view test: the privacy notice accepted, the
// language stored in `prefs`.
void acceptedAndStoredIn(ProviderContainer& providers, const QTemporaryDir& prefs) {
  providers.override(privacyNoticeProvider, [](ProviderContainer&) { return std::make_unique<Accepted>(); });
  // The folder is captured by reference, so callers declare it before the container and it
  // outlives the notifier that opens it.
  providers.override(appLangProvider, [&prefs](ProviderContainer&) {
    return std::make_unique<AppLangNotifier>([&prefs] { return Preferences::open(prefs.path()); });
  });
}

// One view is kept for all languages, so this also checks that a live screen takes up a change of
// language.
TEST(Screenshots, SavedSessionScreenInEveryLanguage) {
  QTemporaryDir prefs;
  ProviderContainer providers;
  providers.override(authNotifierProvider, [](ProviderContainer& c) {
    auto auth = std::make_unique<UnreadableSession>(c);
    return auth;
  });
  acceptedAndStoredIn(providers, prefs);
  SessionGate gate(providers);
  ASSERT_EQ(gate.screen(), SessionGate::Screen::SavedSession);

  QQuickView view;
  view.setColor(QColor::fromRgba(Theme::backgroundRgb));
  // Initial properties are applied while the root object is created, so they have to be set before
  // the source.
  view.setInitialProperties({{"gate", QVariant::fromValue(static_cast<QObject*>(&gate))}});
  view.setSource(qmlViewUrl("SavedSessionScreen"));
  ASSERT_EQ(view.status(), QQuickView::Ready) << view.errors().value(0).toString().toStdString();
  view.setResizeMode(QQuickView::SizeRootObjectToView);
  view.resize(720, 420);
  view.show();

  const QString folder = QDir(KALO_SCREENSHOT_DIR).absolutePath();
  // mkpath also succeeds when the folder is already there, so repeated runs simply write over the
  // pictures.
  QDir().mkpath(folder);
  // A set of raw pixels: two languages that render alike collapse into one entry and make the
  // final count too small.
  QSet<QByteArray> pictures;
  for (AppLang lang : kAppLangs) {
    providers.read(appLangProvider).choose(lang);
    // Lets the view take in the new texts before the picture is grabbed.
    QCoreApplication::processEvents();
    const QImage image = view.grabWindow();
    ASSERT_FALSE(image.isNull());
    const QString path = folder + "/saved-session-" + langCode(lang) + ".png";
    ASSERT_TRUE(image.save(path)) << path.toStdString();
    for (const std::string& box : missingGlyphs(view.rootObject())) {
      ADD_FAILURE() << langCode(lang).toStdString() << ": no glyphs for " << box;
    }
    // The lower bound catches a screen without texts, the upper one a screen that is mostly
    // filled.
    const double ink = inkShare(image);
    EXPECT_GT(ink, 0.005) << langCode(lang).toStdString() << ": nearly blank";
    EXPECT_LT(ink, 0.5) << langCode(lang).toStdString();
    // This constructor copies the pixels, so the entry stays valid after the image goes at the end
    // of the pass.
    pictures.insert(QByteArray(reinterpret_cast<const char*>(image.constBits()), image.sizeInBytes()));
  }
  EXPECT_EQ(pictures.size(), 3);  // each language shows its own texts
  setCurrentLang(AppLang::ru);
}

class Switchable final : public AuthNotifier {
 public:
  using AuthNotifier::AuthNotifier;
  void set(AuthState state) { setState(std::move(state)); }
};

TEST(GateView, BuildsAFreshHomeViewForAnotherAccount) {
  QTemporaryDir prefs;
  ProviderContainer providers;
  Switchable* auth = nullptr;
  // `auth` is filled in when the gate's constructor first reads the provider; until then it is
  // null.
  providers.override(authNotifierProvider, [&](ProviderContainer& c) {
    auto a = std::make_unique<Switchable>(c);
    auth = a.get();
    return a;
  });
  acceptedAndStoredIn(providers, prefs);
  SessionGate gate(providers);
  QQuickView view;
  view.setInitialProperties({{"gate", QVariant::fromValue(static_cast<QObject*>(&gate))}});
  view.setSource(qmlViewUrl("SessionGateView"));
  ASSERT_EQ(view.status(), QQuickView::Ready) << view.errors().value(0).toString().toStdString();
  // Reads the property anew at each call, because the view may replace the object between two
  // checks.
  auto current = [&] { return view.rootObject()->property("current").value<QObject*>(); };

  auth->set(AuthAuthenticated(LoginMethod::email, Account{1, "", false, false}, "a.b.c", "r"));
  QPointer<QObject> first = current();
  ASSERT_TRUE(first);
  // New tokens for the same account id, so the view object must not be rebuilt.
  auth->set(AuthAuthenticated(LoginMethod::email, Account{1, "", false, false}, "d.e.f", "r2"));
  EXPECT_EQ(current(), first.data());  // the same account keeps its view
  auth->set(AuthAuthenticated(LoginMethod::email, Account{2, "", false, false}, "a.b.c", "r"));
  ASSERT_TRUE(current());
  // If the old view is already deleted, first.data() is null; the check above that a current view
  // exists keeps this comparison meaningful.
  EXPECT_NE(current(), first.data());
  auth->set(SavedSessionUnavailable{});
  // Leaving the home must bring up another view, not an empty gate.
  EXPECT_NE(current(), nullptr);
}

}  // namespace
}  // namespace kalo::app
