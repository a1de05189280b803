// A new user's way through the chats in the running app: the real root
// view, providers and gate in this process, offscreen, against the
// stand-in service over real TLS. On the sign-in screen the bubble opens
// the guest chat, a typed text gets the service's reply and a 4000×3000
// PNG goes as a 1600×1200 JPEG within 500,000 bytes; signed in, a message
// gets a reply with an action, the history loads again, "Message support"
// opens support, and a staff reply comes with the next poll, is marked
// read once on screen and takes the badge with it.
#include "app/features/auth/notifier/auth_notifier.h"
#include "app/features/chat/chat_photo.h"
#include "app/features/chat/support_unread.h"
#include "app/features/common/page_stack.h"
#include "tests/app/features/android_auto/home/home_screen_fixture.h"

#include <QBuffer>
#include <QImage>
#include <QPainter>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

namespace kalo::app {
namespace {

using testing::HomeScreen;
using testing::RunningApp;
using testing::waitLong;
using Json = nlohmann::json;

constexpr char kReply[] = "This is the demo service: its assistant answers every message with this text.";

class ChatsInTheApp : public HomeScreen {
 protected:
  ChatsInTheApp() {
    service_.enableSignIn({{"assistant", true}});
    // A photo of 12 megapixels with detail enough to need a lower quality.
    QImage picture(4000, 3000, QImage::Format_RGB32);
    QPainter painter(&picture);
    for (int y = 0; y < 3000; y += 50) {
      for (int x = 0; x < 4000; x += 50) painter.fillRect(x, y, 50, 50, QColor::fromHsv((x + y) % 360, 200, 220));
    }
    painter.end();
    photoPath_ = photos_.filePath(QStringLiteral("big.png"));
    EXPECT_TRUE(picture.save(photoPath_, "PNG"));
    previousPicker_ = setChatPhotoPathPicker([this]() -> QCoro::Task<std::optional<QString>> { co_return photoPath_; });
  }
  ~ChatsInTheApp() override { setChatPhotoPathPicker(previousPicker_); }

  static int depth(RunningApp& app) { return app.root().pages()->depth(); }
  static bool saysSomewhere(RunningApp& app, const QString& text) {
    bool found = false;
    std::function<void(QQuickItem*)> walk = [&](QQuickItem* at) {
      if (at->isVisible() && at->objectName() == QLatin1String("messageText") &&
          at->property("message").toString() == text) {
        found = true;
      }
      for (QQuickItem* child : at->childItems()) walk(child);
    };
    walk(app.window()->contentItem());
    return found;
  }
  static QString badge(RunningApp& app) {
    QQuickItem* text = app.item("chatBadgeText");
    return text != nullptr && app.shows("chatBadge") ? text->property("text").toString() : QString();
  }
  std::vector<Json> requests(const std::string& method, const std::string& path) {
    std::vector<Json> out;
    for (const Json& r : service_.requests()) {
      if (r["method"] == method && r["path"] == path) out.push_back(r);
    }
    return out;
  }
  void enter(RunningApp& app, const char* field, const QString& text) { app.type(field, text); }

  QTemporaryDir photos_;
  QString photoPath_;
  ChatPhotoPathPicker previousPicker_;
};

TEST_F(ChatsInTheApp, GuestThenSignedInThenSupport) {
  auto app = startApp();
  ASSERT_TRUE(waitLong([&] { return app->shows("acceptPrivacy"); }));
  app->click("acceptPrivacy");
  ASSERT_TRUE(waitLong([&] { return app->shows("loginField"); }));

  // The guest chat from the sign-in screen.
  app->click("zoometButton");
  ASSERT_TRUE(waitLong([&] { return app->shows("emptyChat"); }));
  app->shoot("chat-e2e-empty-en");
  enter(*app, "chatInput", QStringLiteral("Hello"));
  ASSERT_TRUE(waitLong([&] { return saysSomewhere(*app, kReply); }));
  EXPECT_EQ(requests("POST", "/v1/chat/auto/guest").size(), 1u);

  app->click("attachPhoto");
  ASSERT_TRUE(waitLong([&] { return app->shows("photoDraft"); }));
  app->click("sendMessage");
  ASSERT_TRUE(waitLong([&] { return requests("POST", "/v1/chat/auto/guest/photo").size() == 1; }));
  const Json sent = Json::parse(requests("POST", "/v1/chat/auto/guest/photo")[0]["body"].get<std::string>());
  const QByteArray jpeg = QByteArray::fromBase64(QByteArray::fromStdString(sent["image_jpeg"].get<std::string>()));
  EXPECT_LE(jpeg.size(), 500'000);
  const QImage arrived = QImage::fromData(jpeg, "JPEG");
  EXPECT_EQ(arrived.size(), QSize(1600, 1200));
  ASSERT_TRUE(waitLong([&] { return app->shows("sentPhoto") && !app->shows("typingBubble"); }));
  app->shoot("chat-e2e-guest-en");
  app->click("chatBack");
  ASSERT_TRUE(waitLong([&] { return depth(*app) == 0; }));

  // Signed in.
  ASSERT_TRUE(waitLong([&] { return app->shows("loginField") && app->item("mainButton")->isEnabled(); }));
  app->type("loginField", "123456789");
  ASSERT_TRUE(waitLong([&] { return app->shows("codeField") && app->item("codeField")->isEnabled(); }));
  app->type("codeField", QString::fromStdString(service_.latestCode()));
  ASSERT_TRUE(waitLong([&] { return app->shows("homeNormal"); }));

  app->click("zoometButton");
  ASSERT_TRUE(waitLong([&] { return app->shows("emptyChat"); }));
  enter(*app, "chatInput", QStringLiteral("How do I renew?"));
  ASSERT_TRUE(waitLong([&] { return app->shows("chatAction"); }));
  EXPECT_TRUE(saysSomewhere(*app, kReply));
  app->click("chatAction");
  ASSERT_TRUE(waitLong([&] { return !opened_.empty(); }));
  EXPECT_EQ(opened_.back(), QUrl("https://help.kalo-brio.invalid/start"));
  app->click("chatBack");
  ASSERT_TRUE(waitLong([&] { return depth(*app) == 0; }));
  // Opened again, the page loads its history.
  app->click("zoometButton");
  ASSERT_TRUE(
      waitLong([&] { return saysSomewhere(*app, QStringLiteral("How do I renew?")) && saysSomewhere(*app, kReply); }));
  EXPECT_EQ(requests("GET", "/v1/chat/history").size(), 2u);
  app->shoot("chat-e2e-signed-in-en");

  // Support, from the assistant chat.
  app->click("messageSupport");
  ASSERT_TRUE(waitLong([&] { return app->shows("supportChatPage") && depth(*app) == 2; }));
  app->type("supportInput", QStringLiteral("My payment went through twice."));
  app->click("supportSend");
  ASSERT_TRUE(waitLong([&] { return requests("POST", "/v1/chat/support").size() == 1; }));
  const Json posted = Json::parse(requests("POST", "/v1/chat/support")[0]["body"].get<std::string>());
  EXPECT_EQ(posted["content"], "My payment went through twice.");
  EXPECT_EQ(posted["request_id"].get<std::string>().size(), 36u);
  // The staff answer comes with the next poll and is marked read on screen.
  const Json staff = service_.staffReply("We have refunded the second payment.");
  ASSERT_TRUE(waitLong([&] { return requests("POST", "/v1/chat/support/read").size() == 1; }));
  EXPECT_EQ(Json::parse(requests("POST", "/v1/chat/support/read")[0]["body"].get<std::string>())["ids"],
            Json::array({staff["id"]}));
  app->shoot("chat-e2e-support-en");
  app->click("supportBack");
  app->click("chatBack");
  ASSERT_TRUE(waitLong([&] { return depth(*app) == 0; }));

  // A reply while away: the badge counts it (the centre's 30 s refresh,
  // at once here) and a tap opens support, where it is read.
  service_.staffReply("Anything else we can help with?");
  app->providers().invalidate(supportUnreadProvider);
  ASSERT_TRUE(waitLong([&] { return badge(*app) == "1"; }));
  shootInEveryLanguage(*app, "chat-badge");
  const std::size_t counts = requests("GET", "/v1/chat/support/unread").size();
  app->click("zoometButton");
  ASSERT_TRUE(waitLong([&] { return app->shows("supportChatPage"); }));
  ASSERT_TRUE(waitLong([&] { return requests("POST", "/v1/chat/support/read").size() == 2; }));
  // The page asks for a new count once the service has taken the mark;
  // leaving before that leaves the count to the centre's next refresh.
  ASSERT_TRUE(waitLong([&] { return requests("GET", "/v1/chat/support/unread").size() > counts; }));
  app->click("supportBack");
  ASSERT_TRUE(waitLong([&] { return depth(*app) == 0; }));
  // The badge goes once the count comes again; the bubble then opens the
  // assistant.
  ASSERT_TRUE(waitLong([&] { return app->shows("zoometButton") && badge(*app).isEmpty(); }));
  app->click("zoometButton");
  ASSERT_TRUE(waitLong([&] { return app->shows("chatPage"); }));

  // The session ends while support is open: the assistant page closes
  // itself, the support page is left empty and see-through, and the
  // sign-in beneath takes the user's input.
  app->click("messageSupport");
  ASSERT_TRUE(waitLong([&] { return app->shows("supportChatPage") && depth(*app) == 2; }));
  QCoro::waitFor(app->providers().read(authNotifierProvider).logout());
  ASSERT_TRUE(waitLong([&] { return depth(*app) == 1 && app->shows("loginField"); }));
  EXPECT_FALSE(app->shows("supportTitle"));
  ASSERT_TRUE(waitLong([&] { return app->item("mainButton")->isEnabled(); }));
  app->shoot("chat-e2e-support-signed-out-en");
  app->type("loginField", "123456789");
  EXPECT_TRUE(waitLong([&] { return app->shows("codeField"); }));
}

}  // namespace
}  // namespace kalo::app
