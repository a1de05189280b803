// The chat pages and the bubble drawn offscreen over scripted services:
// the empty, guest, signed-in and support chats and the bubble's badge in
// each language, looked at as pictures and checked for drawable texts and
// clear controls; the bubble's destinations; the rings and their absence
// under reduced motion; golden images of the painted marks.
#include "app/core/api/app_api_client.h"
#include "app/core/motion/reduced_motion.h"
#include "app/core/telegram/open_bot.h"
#include "app/features/chat/chat_bubble.h"
#include "app/features/chat/chat_items.h"
#include "app/features/chat/chat_page.h"
#include "app/features/chat/support_chat.h"
#include "app/features/chat/support_unread.h"
#include "tests/app/features/chat/chat_fakes.h"
#include "tests/app/support/goldens.h"
#include "tests/app/support/inline_view.h"
#include "tests/app/support/standin_api.h"
#include "tests/app/support/task_outcome.h"
#include "tests/app/support/window_driver.h"

#include <QBuffer>
#include <QImage>
#include <QPainter>
#include <QSet>

#include <gtest/gtest.h>

namespace kalo::app {
namespace {

using testing::ChatFixture;
using testing::InlineView;
using testing::kChatAccount;
using testing::settle;

// Shows real page and bubble states in an offscreen QML window and works it as a user would. A
// test scripts the services, builds the window with showStack() or showBubble(), and pushes or
// opens a page on the shared stack_, which the window displays. The driver then finds items by
// objectName, clicks them and takes pictures. Session and unread count are set before the window
// is built, because the bubble reads them as it appears.
QByteArray photoOf(QColor colour, QSize size = {1600, 1200}) {
  QImage image(size, QImage::Format_RGB32);
  image.fill(colour);
  QPainter painter(&image);
  // Half the width and half the height, so the top left quarter has another colour. A crop or a
  // turned picture is then visible, which a plain fill would hide.
  painter.fillRect(QRect(QPoint(0, 0), size / 2), QColor(0xFF2655BE));
  // The painter has to let go of the image before it is saved.
  painter.end();
  QByteArray out;
  QBuffer buffer(&out);
  buffer.open(QIODevice::WriteOnly);
  image.save(&buffer, "JPEG", 80);
  return out;
}

ChatMessage message(std::int64_t id, const char* role, const char* content, bool hasPhoto = false) {
  return ChatMessage{id, QString::fromUtf8(role), QString::fromUtf8(content), hasPhoto};
}

// A fixed unread count, or a failing one, given once `hold` opens.
class FixedUnread final : public SupportUnread {
 public:
  // The count is copied but the hold is kept by reference, so the hold must outlive this object.
  // The hold is passed before the count is looked at, so a failure can be delayed just as a number
  // can.
  FixedUnread(ProviderContainer& providers, std::optional<int> count, testing::Hold& hold)
      : SupportUnread(providers, [count, &hold](AuthAuthenticated) -> QCoro::Task<int> {
          co_await hold.pass();
          if (!count) throw std::runtime_error("unread failed");
          co_return *count;
        }) {}
};

// Adds the window, the bubble and the hooks that send links and the support chat back into the
// test. Several of these are process-wide, so the constructor keeps what was there and the
// destructor puts it back.
class ChatView : public ChatFixture {
 protected:
  ChatView() {
    // Keeps the bubble's rings out of the pictures, which would otherwise depend on the moment
    // they are taken.
    ReducedMotion::instance().set(true);
    // No service: a support page opened by a tap shows its load's failure.
    providers_.override(appApiClientProvider,
                        [](ProviderContainer&) { return testing::failingClient("no service in these views"); });
    // unread_ is read when the provider is built, not when the test sets it. Change it before the
    // first read, or invalidate the provider afterwards.
    providers_.override(supportUnreadProvider, [this](ProviderContainer& c) {
      return std::make_unique<FixedUnread>(c, unread_, unreadHold_);
    });
    // Links are recorded instead of opened, and reported as opened successfully.
    previousLauncher_ = setLinkLauncher([this](QUrl link) -> QCoro::Task<bool> {
      opened_.push_back(link);
      co_return true;
    });
    // The item that was tapped is ignored: support opens on the fixture's own stack, where the
    // test can see it.
    previousOpener_ = SupportChat::setOpener(
        [this](QQuickItem*, std::int64_t account) -> QCoro::Task<> { co_await SupportChat::openOn(stack_, account); });
  }
  ~ChatView() override {
    // The order matters: the window goes first because its items show the bubble and the stack,
    // then the host forgets the bubble, and only then is the bubble destroyed. The hooks capture
    // `this`, so they are replaced before the fixture is gone.
    view_.reset();
    ChatBubbleHost::instance().setBubble(nullptr);
    bubble_.reset();
    SupportChat::setOpener(previousOpener_);
    setLinkLauncher(previousLauncher_);
    ReducedMotion::instance().set(false);
  }

  // The page stack over a plain page, as the window shows it.
  void showStack(int width = 420, int height = 720) {
    // `pages` is a required property, so it has to be in the map given at creation or the root
    // item is not made.
    view_ = std::make_unique<InlineView>(
        "Item {\n"
        "  required property PageStack pages\n"
        "  Rectangle { anchors.fill: parent; color: Theme.background }\n"
        "  PageStackView { anchors.fill: parent; stack: pages }\n"
        "}\n",
        QVariantMap{{"pages", QVariant::fromValue(&stack_)}}, width, height);
    // Ends this helper only, not the test that called it; the view's error says what is wrong in
    // the QML.
    ASSERT_TRUE(view_->root()) << view_->error();
    driver_.drive(&view_->window());
    settle();
  }
  ChatPageState& pushChat(const char* screen = "login") {
    auto state = std::make_unique<ChatPageState>(
        providers_, QString::fromLatin1(screen), QStringLiteral("unknown"),
        ChatPageOptions{
            .clock = &clock_, .lifecycle = &lifecycle_, .version = [] { return QStringLiteral("0.3.20"); }});
    // The raw pointer is taken first, since the push moves the state into the stack, which then
    // owns the page. start() gets the route the push returned.
    ChatPageState* page = state.get();
    page->start(stack_.push(QStringLiteral("chat"), std::move(state)));
    settle();
    return *page;
  }
  QImage shoot(const QString& name) {
    settle(20);
    frame();  // the list moves to its end after a frame
    settle(20);
    return driver_.shoot(name);
  }
  // The same screen in each language, named `prefix` and the language's
  // code; the three must differ, or a text did not follow the language.
  void shootEach(const QString& prefix) {
    // Pictures with the same pixels fall together in the set, so fewer than three entries means
    // that two languages gave the same screen.
    QSet<QByteArray> pictures;
    for (AppLang lang : kAppLangs) {
      providers_.read(appLangProvider).choose(lang);
      settle();
      const QImage image = shoot(prefix + langCode(lang));
      // The bytes are copied, because the image ends with this round of the loop.
      pictures.insert(QByteArray(reinterpret_cast<const char*>(image.constBits()), image.sizeInBytes()));
    }
    EXPECT_EQ(pictures.size(), 3) << prefix.toStdString() << ": the languages look alike";
    // Later steps of a test compare English texts, so the language goes back.
    providers_.read(appLangProvider).choose(AppLang::en);
    settle();
  }
  // The bubble in a frame, as the sign-in screen and the home show it.
  void showBubble(const char* screen) {
    // The host must have the bubble before the window is built. The page stack is drawn after the
    // scaffold and so lies above it: an opened page covers the bubble.
    bubble_ = std::make_unique<ChatBubbleState>(providers_, stack_);
    ChatBubbleHost::instance().setBubble(bubble_.get());
    // `screen` is pasted into the QML between quotes, so it must be a plain word such as "login".
    // It is also the name the opened chat receives.
    view_ = std::make_unique<InlineView>(QByteArray("Item {\n"
                                                    "  required property PageStack pages\n"
                                                    "  AutoScaffold { anchors.fill: parent; screen: \"") +
                                             screen +
                                             "\" }\n"
                                             "  PageStackView { anchors.fill: parent; stack: pages }\n"
                                             "}\n",
                                         QVariantMap{{"pages", QVariant::fromValue(&stack_)}}, 360, 240);
    ASSERT_TRUE(view_->root()) << view_->error();
    driver_.drive(&view_->window());
    settle();
  }

  // None makes the count fail, while zero is a count without a badge.
  std::optional<int> unread_ = 0;
  // Open unless a test closes it, so the count normally arrives while the window settles.
  testing::Hold unreadHold_;
  std::unique_ptr<InlineView> view_;
  testing::WindowDriver driver_;
  std::unique_ptr<ChatBubbleState> bubble_;
  std::vector<QUrl> opened_;
  LinkOpener previousLauncher_;
  SupportChat::Opener previousOpener_;
};

TEST_F(ChatView, TheEmptyGuestChatInEachLanguage) {
  showStack();
  pushChat();
  ASSERT_TRUE(driver_.shows("emptyChat"));
  EXPECT_FALSE(driver_.shows("messageSupport")) << "a guest has no support button";
  shootEach("chat-empty-");
}

TEST_F(ChatView, AGuestConversationWithAPhotoALinkAndAPendingPhoto) {
  showStack();
  ChatPageState& page = pushChat();
  picked = photoOf(QColor(0xFF7558F3));
  // Run to its end, so that the photo is pending before the message is sent.
  testing::runToEnd(page.pickAttachment());
  page.setComposerText(QStringLiteral("What does this screen say?"));
  page.sendMessage();
  settle();
  // Typed by the guest, then quoted back in the scripted reply, so the markup passes through both
  // kinds of bubble.
  page.setComposerText(QStringLiteral("<b>Is this bold?</b>"));
  page.sendMessage();
  settle();
  picked = photoOf(QColor(0xFF2FE6A7), {800, 800});
  testing::runToEnd(page.pickAttachment());
  // The third send fails, which brings the error and the photo draft into the same picture as the
  // two finished exchanges.
  api_->sendError = std::make_exception_ptr(ChatApiException(ChatErrorCode::network, QStringLiteral("down")));
  page.setComposerText(QStringLiteral("See https://status.example/today."));
  page.sendMessage();
  settle();
  // Replaces the text that the failed send gave back; the photo stays as the draft.
  page.setComposerText(QStringLiteral("Typed again"));
  ASSERT_TRUE(driver_.shows("chatMessages"));
  ASSERT_TRUE(driver_.shows("sentPhoto"));
  ASSERT_TRUE(driver_.shows("photoDraft"));
  ASSERT_TRUE(driver_.shows("chatError"));
  shootEach("chat-guest-");
  // Markup from the service reads as text.
  std::vector<QString> texts;
  // Walks the tree of visual items and gathers the text of every message bubble. It is a
  // std::function because the lambda has to call itself.
  std::function<void(QQuickItem*)> collect = [&](QQuickItem* at) {
    if (at->objectName() == QLatin1String("messageText")) texts.push_back(at->property("text").toString());
    for (QQuickItem* child : at->childItems()) collect(child);
  };
  collect(view_->window().contentItem());
  // The text property holds rich text, so a typed "<b>" must be there as "&lt;b&gt;". The loop
  // after it makes sure that no bubble holds the raw tag.
  EXPECT_NE(
      std::find_if(texts.begin(), texts.end(),
                   [](const QString& t) { return t.contains(QStringLiteral("&lt;b&gt;Is this bold?&lt;/b&gt;")); }),
      texts.end());
  for (const QString& t : texts) EXPECT_FALSE(t.contains(QStringLiteral("<b>"))) << t.toStdString();
}

TEST_F(ChatView, ASignedInConversationWithAnActionWhileTheNextReplyIsOnItsWay) {
  signIn();
  api_->historyAnswer = {message(1, "user", "My connection drops every evening."),
                         message(2, "assistant",
                                 "Try another route in the Advanced mode. If it keeps dropping, write to support "
                                 "or see https://help.kalo-brio.example/drops for more.")};
  // Comes with the first reply, so the button is on screen while the second send waits.
  api_->actions = {ChatAction{"open_url", "Renew subscription", "https://pay.kalo-brio.example/renew"}};
  showStack();
  ChatPageState& page = pushChat("home");
  page.setComposerText(QStringLiteral("And payment?"));
  page.sendMessage();
  settle();
  // Closed between the two sends: the first has its answer, and the second keeps the typing bubble
  // in view for the pictures.
  api_->sendHold.close();
  page.setComposerText(QStringLiteral("Thanks"));
  page.sendMessage();
  settle();
  ASSERT_TRUE(driver_.shows("typingBubble"));
  ASSERT_TRUE(driver_.shows("messageSupport"));
  shootEach("chat-signed-in-");
  ASSERT_TRUE(driver_.shows("chatAction"));
  driver_.click("chatAction");
  settle();
  // The tap goes through the launcher set in the constructor, so the address arrives here and no
  // browser starts.
  ASSERT_EQ(opened_.size(), 1u);
  EXPECT_EQ(opened_[0], QUrl("https://pay.kalo-brio.example/renew"));
  api_->sendHold.open();
}

TEST_F(ChatView, TheSupportChatInEachLanguage) {
  signIn();
  // Overrides the fixture's failing client, and has to do so before the support page is made and
  // begins to load.
  providers_.override(appApiClientProvider, [](ProviderContainer&) {
    return std::make_unique<ApiClient>(ApiClientOptions{}, std::make_unique<testing::UnusedAdapter>());
  });
  showStack();
  auto state = std::make_unique<SupportChatState>(
      providers_, kChatAccount, SupportChatOptions{.clock = &clock_, .lifecycle = &lifecycle_, .requestId = {}});
  SupportChatState* page = state.get();
  page->start(stack_.push(QStringLiteral("support"), std::move(state)));
  settle();  // the load fails: the scripted client answers nothing
  ASSERT_TRUE(driver_.shows("supportError"));
  ASSERT_TRUE(driver_.shows("supportEmail"));
  // A draft in the input, to show that a failed load leaves the page able to take text.
  page->editInput(QStringLiteral("The app says my subscription ended, but I paid yesterday."));
  shootEach("support-");
}

// A conversation with staff, older messages still to come.
TEST_F(ChatView, SupportMessagesWithOlderOnesToComeInEachLanguage) {
  signIn();
  // Staff and user messages alternate, the last one from staff still unread and long enough to
  // wrap. "more" is what makes the page offer older messages.
  const Json body{
      {"messages",
       Json::array({Json{{"id", 7}, {"operator", true}, {"read", true}, {"content", "Hello! How can we help?"}},
                    Json{{"id", 8}, {"operator", false}, {"content", "The app says my subscription ended."}},
                    Json{{"id", 9},
                         {"operator", true},
                         {"read", false},
                         {"content",
                          "We see the payment from yesterday; the term is renewed now. Pull the home "
                          "screen down to refresh it."}}})},
      {"more", true}};
  // The body is captured by value, since the client is built later, when the provider is first
  // read. The adapter gives status 200 and this body.
  providers_.override(appApiClientProvider, [body](ProviderContainer&) {
    return std::make_unique<ApiClient>(ApiClientOptions{},
                                       std::make_unique<testing::AnsweringAdapter>(200, body.dump()));
  });
  showStack();
  auto state = std::make_unique<SupportChatState>(
      providers_, kChatAccount, SupportChatOptions{.clock = &clock_, .lifecycle = &lifecycle_, .requestId = {}});
  SupportChatState* page = state.get();
  page->start(stack_.push(QStringLiteral("support"), std::move(state)));
  settle();
  ASSERT_TRUE(driver_.shows("olderMessages"));
  EXPECT_FALSE(driver_.shows("supportError"));
  shootEach("support-rows-");
}

// While the history loads: the app bar and the loading indicator.
TEST_F(ChatView, ASignedInPageWhileItsHistoryLoads) {
  signIn();
  // Closed before the page is pushed, so the load cannot finish ahead of the checks.
  api_->historyHold.close();
  showStack();
  pushChat("home");
  EXPECT_TRUE(driver_.shows("chatTitle"));
  EXPECT_TRUE(driver_.shows("chatLoading"));
  // An empty list means nothing while the history is loading; the greeting for an empty chat may
  // appear only once it is known that there is none.
  EXPECT_FALSE(driver_.shows("emptyChat"));
  shoot("chat-loading-en");
  api_->historyHold.open();
  settle();
  EXPECT_FALSE(driver_.shows("chatLoading"));
}

TEST_F(ChatView, SignedOutTheBubbleOpensTheGuestChat) {
  showBubble("login");
  EXPECT_FALSE(driver_.shows("chatBadge"));
  driver_.click("zoometButton");
  settle();
  // The stack was empty before the tap, so the one route on it is the page the bubble opened.
  ASSERT_EQ(stack_.depth(), 1);
  EXPECT_EQ(stack_.routes()[0]->kind(), QStringLiteral("chat"));
  auto* page = qobject_cast<ChatPageState*>(stack_.routes()[0]->page());
  ASSERT_TRUE(page);
  EXPECT_TRUE(page->guest());
  // The scaffold's screen name travels through the bubble to the page, which puts it in the
  // context it sends.
  EXPECT_EQ(page->screen(), QStringLiteral("login"));
}

TEST_F(ChatView, ThreeUnreadShowTheBadgeAndOpenSupport) {
  // Set before the sign-in and the bubble, so the first count already gives three.
  unread_ = 3;
  signIn();
  showBubble("home");
  ASSERT_TRUE(driver_.shows("chatBadge"));
  EXPECT_EQ(driver_.item("chatBadgeText")->property("text").toString(), QStringLiteral("3"));
  shoot("chat-badge");  // no text: one picture serves every language
  driver_.click("zoometButton");
  settle();
  ASSERT_EQ(stack_.depth(), 1);
  // The same button leads to support instead of the assistant while a badge is shown.
  EXPECT_EQ(stack_.routes()[0]->kind(), QStringLiteral("support"));
}

// A recount keeps the badge it replaces until its number comes, and the
// tap goes where the badge says.
TEST_F(ChatView, ARecountKeepsTheShownBadgeAndTheTapFollowsIt) {
  unread_ = 2;
  signIn();
  showBubble("home");
  ASSERT_TRUE(driver_.shows("chatBadge"));
  // The new count is zero but is held back, so the provider is loading while the badge still shows
  // the earlier two.
  unread_ = 0;
  unreadHold_.close();
  providers_.invalidate(supportUnreadProvider);
  settle();
  // Makes sure the recount is really pending; otherwise the "2" below could simply be a provider
  // that was never rebuilt.
  ASSERT_EQ(providers_.read(supportUnreadProvider).phase(), SupportUnread::Phase::loading);
  EXPECT_EQ(driver_.item("chatBadgeText")->property("text").toString(), QStringLiteral("2"));
  driver_.click("zoometButton");
  settle();
  ASSERT_EQ(stack_.depth(), 1);
  EXPECT_EQ(stack_.routes()[0]->kind(), QStringLiteral("support"));
  // The support page covers the bubble, so it has to go before the bubble can be tapped again.
  stack_.pop();
  // Now the zero arrives: the badge disappears, and the same tap opens the assistant.
  unreadHold_.open();
  settle();
  EXPECT_FALSE(driver_.shows("chatBadge"));
  driver_.click("zoometButton");
  settle();
  ASSERT_EQ(stack_.depth(), 1);
  EXPECT_EQ(stack_.routes()[0]->kind(), QStringLiteral("chat"));
}

TEST_F(ChatView, AFailingUnreadCountShowsNoBadgeAndOpensTheAssistant) {
  // No number at all, so the scripted count throws instead of giving zero.
  unread_.reset();
  signIn();
  showBubble("home");
  // The failure is confirmed first, so the missing badge comes from the failed count and not from
  // one still loading.
  EXPECT_EQ(providers_.read(supportUnreadProvider).phase(), SupportUnread::Phase::failed);
  EXPECT_FALSE(driver_.shows("chatBadge"));
  driver_.click("zoometButton");
  settle();
  ASSERT_EQ(stack_.depth(), 1);
  EXPECT_EQ(stack_.routes()[0]->kind(), QStringLiteral("chat"));
}

TEST_F(ChatView, TheRingsRunOnlyWithoutReducedMotion) {
  showBubble("login");
  // `item` is null while no rings are loaded, so under reduced motion they do not exist at all,
  // rather than being hidden or standing still.
  EXPECT_FALSE(driver_.item("zoometWaves")->property("item").value<QObject*>()) << "reduced motion: no rings";
  // Switched while the window is open: the bubble must follow the setting both ways without being
  // rebuilt.
  ReducedMotion::instance().set(false);
  settle();
  EXPECT_TRUE(driver_.item("zoometWaves")->property("item").value<QObject*>());
  ReducedMotion::instance().set(true);
  settle();
  EXPECT_FALSE(driver_.item("zoometWaves")->property("item").value<QObject*>());
}

// For the 62 px bubble the canvas is 84 px: the rings run from 32 px to 41.
TEST(ZoometWaves, RadiiAndOpacitiesAtPhasesZeroAndAHalf) {
  // At phase 0 the first ring starts at radius 32 and opacity 0.32, and the second is half a cycle
  // ahead. Its radius has covered 0.875 of the 9 px, which is 1 - 0.5 cubed, giving 39.875. Its
  // opacity is down to a quarter, 0.5 squared, giving 0.08.
  const auto atZero = ZoometWavePainter::rings(84, 0);
  EXPECT_DOUBLE_EQ(atZero[0].radius, 32);
  EXPECT_DOUBLE_EQ(atZero[0].opacity, 0.32);
  EXPECT_DOUBLE_EQ(atZero[1].radius, 32 + 9 * 0.875);
  EXPECT_DOUBLE_EQ(atZero[1].opacity, 0.32 * 0.25);
  // Half a cycle later the two have changed places: the first is at 39.875 and the second has
  // wrapped round to 32.
  const auto atHalf = ZoometWavePainter::rings(84, 0.5);
  EXPECT_DOUBLE_EQ(atHalf[0].radius, 32 + 9 * 0.875);
  EXPECT_DOUBLE_EQ(atHalf[1].radius, 32);
  // Just short of a full cycle, where the ring nears its outer radius of 41 before starting again;
  // hence the tolerance.
  EXPECT_NEAR(ZoometWavePainter::rings(84, 0.999999)[0].radius, 41, 1e-4);
}

TEST_F(ChatView, GoldenMarksAndRings) {
  // The marks are drawn at three sizes, and the rings at a fixed phase of 0.25, so the picture
  // does not depend on the time it is taken.
  view_ = std::make_unique<InlineView>(
      "Rectangle {\n"
      "  color: Theme.background\n"
      "  Row {\n"
      "    x: 20; y: 20; spacing: 30\n"
      "    ZoometMark { size: 62; tappable: true; objectName: \"bubbleMark\" }\n"
      "    ZoometMark { size: 35 }\n"
      "    ZoometMark { size: 72 }\n"
      "    ZoometWavePainter { width: 84; height: 84; phase: 0.25 }\n"
      "  }\n"
      "}\n",
      QVariantMap{}, 360, 120);
  ASSERT_TRUE(view_->root()) << view_->error();
  settle(10);
  // Brought to one pixel format, so that the comparison does not depend on what the window system
  // returns.
  const QImage picture = view_->window().grabWindow().convertToFormat(QImage::Format_ARGB32);
  // The golden folder is found from this source file's own path, so moving the file means moving
  // its images too.
  testing::checkGolden(picture, testing::goldenFolderBeside(__FILE__), QStringLiteral("chat"),
                       QStringLiteral("zoomet-marks"));
}

}  // namespace
}  // namespace kalo::app
