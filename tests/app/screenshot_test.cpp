// Renders the saved-session screen offscreen in each language, saves the
// pictures beside the test and checks that they hold the screen's texts,
// with a glyph for every character.
#include "app/core/i18n/app_lang.h"
#include "app/core/storage/preferences.h"
#include "app/features/common/session_gate.h"

#include <QDir>
#include <QFont>
#include <QGlyphRun>
#include <QRawFont>
#include <QTextLayout>
#include <QPointer>
#include <QImage>
#include <QQuickItem>
#include <QQuickView>
#include <QQuickWindow>
#include <QSet>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <algorithm>

namespace kalo::app {
namespace {

class UnreadableSession final : public AuthNotifier {
 public:
  void restore() override { setState(SavedSessionUnavailable{}); }
};
class Accepted final : public PrivacyNoticeState {
 public:
  void load() override { setState({false, true}); }
};

// The gate's neighbours for a view test: the privacy notice accepted, the
// language stored in `prefs`.
void acceptedAndStoredIn(ProviderContainer& providers, const QTemporaryDir& prefs) {
  providers.override(privacyNoticeProvider, [](ProviderContainer&) {
    auto privacy = std::make_unique<Accepted>();
    privacy->load();
    return privacy;
  });
  providers.override(appLangProvider, [&prefs](ProviderContainer&) {
    return std::make_unique<AppLangNotifier>([&prefs] { return Preferences::open(prefs.path()); });
  });
}

// Every character of every visible text under `item` that the fonts the
// text is drawn with cannot show: each would come out as a box. The text is
// laid out as the view lays it out, with its font and the toolkit's font
// fallback, and a glyph of index 0 is the font's "missing" box.
std::vector<std::string> missingGlyphs(QQuickItem* item) {
  std::vector<std::string> missing;
  if (item->isVisible() && item->inherits("QQuickText")) {
    const QString text = item->property("text").toString();
    const QFont font = item->property("font").value<QFont>();
    QSet<uint> checked;
    QString boxes;
    QSet<QString> fonts;
    for (uint codePoint : text.toUcs4()) {
      if (QChar::isSpace(codePoint) || checked.contains(codePoint)) continue;
      checked.insert(codePoint);
      const QString character = QString::fromUcs4(reinterpret_cast<const char32_t*>(&codePoint), 1);
      QTextLayout layout(character, font);
      layout.beginLayout();
      layout.createLine();
      layout.endLayout();
      const QList<QGlyphRun> runs = layout.glyphRuns();
      bool shown = !runs.isEmpty();
      for (const QGlyphRun& run : runs) {
        const QList<quint32> glyphs = run.glyphIndexes();
        if (glyphs.isEmpty() || std::find(glyphs.begin(), glyphs.end(), 0u) != glyphs.end()) {
          shown = false;
          fonts.insert(run.rawFont().familyName());
        }
      }
      if (!shown) boxes += character;
    }
    if (!boxes.isEmpty()) {
      missing.push_back("\"" + boxes.toStdString() + "\" of \"" + text.toStdString() + "\" (drawn in " +
                        QStringList(fonts.values()).join(", ").toStdString() + ")");
    }
  }
  for (QQuickItem* child : item->childItems()) {
    std::vector<std::string> more = missingGlyphs(child);
    missing.insert(missing.end(), more.begin(), more.end());
  }
  return missing;
}

// The share of the picture's pixels that differ from its corner's colour.
double inkShare(const QImage& image) {
  const QRgb background = image.pixel(0, 0);
  qint64 ink = 0;
  for (int y = 0; y < image.height(); ++y) {
    for (int x = 0; x < image.width(); ++x) ink += image.pixel(x, y) != background;
  }
  return static_cast<double>(ink) / (static_cast<double>(image.width()) * image.height());
}

TEST(Screenshots, SavedSessionScreenInEveryLanguage) {
  QTemporaryDir prefs;
  ProviderContainer providers;
  providers.override(authNotifierProvider, [](ProviderContainer&) {
    auto auth = std::make_unique<UnreadableSession>();
    auth->restore();
    return auth;
  });
  acceptedAndStoredIn(providers, prefs);
  SessionGate gate(providers);
  ASSERT_EQ(gate.screen(), "savedSession");

  QQuickView view;
  view.setColor(QColor("#0b1020"));
  view.setInitialProperties({{"gate", QVariant::fromValue(static_cast<QObject*>(&gate))}});
  view.setSource(QUrl("qrc:/kalo/qml/SavedSessionScreen.qml"));
  ASSERT_EQ(view.status(), QQuickView::Ready) << view.errors().value(0).toString().toStdString();
  view.setResizeMode(QQuickView::SizeRootObjectToView);
  view.resize(720, 420);
  view.show();

  const QString folder = QDir(KALO_SCREENSHOT_DIR).absolutePath();
  QDir().mkpath(folder);
  QSet<QByteArray> pictures;
  for (AppLang lang : kAppLangs) {
    providers.read(appLangProvider).choose(lang);
    QCoreApplication::processEvents();
    const QImage image = view.grabWindow();
    ASSERT_FALSE(image.isNull());
    const QString path = folder + "/saved-session-" + langCode(lang) + ".png";
    ASSERT_TRUE(image.save(path)) << path.toStdString();
    for (const std::string& box : missingGlyphs(view.rootObject())) {
      ADD_FAILURE() << langCode(lang).toStdString() << ": no glyphs for " << box;
    }
    const double ink = inkShare(image);
    EXPECT_GT(ink, 0.005) << langCode(lang).toStdString() << ": nearly blank";
    EXPECT_LT(ink, 0.5) << langCode(lang).toStdString();
    pictures.insert(QByteArray(reinterpret_cast<const char*>(image.constBits()), image.sizeInBytes()));
  }
  EXPECT_EQ(pictures.size(), 3);  // each language shows its own texts
  setCurrentLang(AppLang::ru);
}

class Switchable final : public AuthNotifier {
 public:
  void restore() override {}
  void set(AuthState state) { setState(std::move(state)); }
};

TEST(GateView, BuildsAFreshHomeViewForAnotherAccount) {
  QTemporaryDir prefs;
  ProviderContainer providers;
  Switchable* auth = nullptr;
  providers.override(authNotifierProvider, [&](ProviderContainer&) {
    auto a = std::make_unique<Switchable>();
    auth = a.get();
    return a;
  });
  acceptedAndStoredIn(providers, prefs);
  SessionGate gate(providers);
  QQuickView view;
  view.setInitialProperties({{"gate", QVariant::fromValue(static_cast<QObject*>(&gate))}});
  view.setSource(QUrl("qrc:/kalo/qml/SessionGate.qml"));
  ASSERT_EQ(view.status(), QQuickView::Ready) << view.errors().value(0).toString().toStdString();
  auto current = [&] { return view.rootObject()->property("current").value<QObject*>(); };

  auth->set(AuthAuthenticated(LoginMethod::email, Account{1, "", false, false}, "a.b.c", "r"));
  QPointer<QObject> first = current();
  ASSERT_TRUE(first);
  auth->set(AuthAuthenticated(LoginMethod::email, Account{1, "", false, false}, "d.e.f", "r2"));
  EXPECT_EQ(current(), first.data());  // the same account keeps its view
  auth->set(AuthAuthenticated(LoginMethod::email, Account{2, "", false, false}, "a.b.c", "r"));
  ASSERT_TRUE(current());
  EXPECT_NE(current(), first.data());
  auth->set(SavedSessionUnavailable{});
  EXPECT_NE(current(), nullptr);
}

}  // namespace
}  // namespace kalo::app
