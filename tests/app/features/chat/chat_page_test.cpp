// The assistant chat page's state over scripted services: both modes, what
// a send shows and what a failure gives back, photos and their previews,
// the context record, the reset, and the page's end with its session.
#include "app/features/chat/chat_page.h"

#include "tests/app/features/chat/chat_fakes.h"
#include "tests/app/support/task_outcome.h"

#include <QPointer>
#include <QSignalSpy>

#include <gtest/gtest.h>

namespace kalo::app {
namespace {

using testing::ChatFixture;
using testing::kChatAccount;
using testing::runToEnd;

// Drives a ChatPageState through ChatFixture's scripted service, picker, VPN state and clock, and
// reads back its messages, previews, errors and model rows. Scripted answers are set before the
// call that uses them. A hold closed before an action keeps that call waiting, so the state in
// between can be checked; opening it and settling lets the call finish. Work put off to the next
// frame, such as the jump to the end or the removal of a page after a change of session, happens
// only once frame() runs.
ChatMessage message(std::int64_t id, const char* role, const char* content, bool hasPhoto = false) {
  return ChatMessage{id, QString::fromUtf8(role), QString::fromUtf8(content), hasPhoto};
}

// Gives bytes that differ for each n, so a test can tell which photo came back. FF D8 is how a
// JPEG begins, but what follows is no picture: these bytes serve for comparing, not for decoding.
// The letter after \xD8 must not be a hex digit, or the escape would swallow it.
QByteArray jpeg(int n) { return QByteArray("\xFF\xD8photo-") + QByteArray::number(n); }

// Pushes the page under test on the fixture's stack and keeps plain pointers to the page and its
// route. The helpers settle after acting, so on return the work is done unless a hold is closed.
class ChatPage : public ChatFixture {
 protected:
  // A page pushed for `screen`, as the bubble pushes it.
  ChatPageState& open(const char* screen = "login", const char* vpn = "unknown") {
    // The clock, lifecycle and version are injected, so that nothing depends on the machine. The
    // context test expects exactly this version string.
    auto state = std::make_unique<ChatPageState>(
        providers_, QString::fromLatin1(screen), QString::fromLatin1(vpn),
        ChatPageOptions{
            .clock = &clock_, .lifecycle = &lifecycle_, .version = [] { return QStringLiteral("0.3.20"); }});
    // Taken before the move below, after which `state` is empty and the stack owns the page.
    page_ = state.get();
    route_ = stack_.push(QStringLiteral("chat"), std::move(state));
    // start() needs the route that push() returns, so the page can only be started once it is on
    // the stack.
    page_->start(route_);
    testing::settle();
    return *page_;
  }
  void type(const char* text) { page_->setComposerText(QString::fromUtf8(text)); }
  // With sendHold open the reply or the error is in place on return; with it closed the page is
  // still sending.
  void send() {
    page_->sendMessage();
    testing::settle();
  }
  std::vector<QString> contents() const {
    std::vector<QString> out;
    for (const ChatMessage& m : page_->messages()) out.push_back(m.content);
    return out;
  }

  // Not owned: both pointers are good only while the page is on the stack. Tests that pop the page
  // and look at it afterwards hold a QPointer instead.
  ChatPageState* page_ = nullptr;
  PageRoute* route_ = nullptr;
};

TEST(ChatSendErrors, EachFailureHasItsText) {
  setCurrentLang(AppLang::en);
  struct Case {
    std::exception_ptr error;
    const char* text;
  };
  // The message "m" appears in none of the expected texts: what the user reads follows from the
  // code, the delay and the language, not from the exception's own words.
  const auto chat = [](ChatErrorCode code, std::optional<std::int64_t> delay = std::nullopt) {
    return std::make_exception_ptr(ChatApiException(code, QStringLiteral("m"), delay));
  };
  // A rate limit with a delay shows it (17 gives "17 seconds"), and one without falls back to 60.
  // The last two cases throw something other than a ChatApiException, one of them a bare int, so
  // the function must also catch what does not derive from std::exception.
  for (const Case& c : {
           Case{chat(ChatErrorCode::unauthorized), "Your session has expired. Please sign in again."},
           Case{chat(ChatErrorCode::network), "No connection to the server."},
           Case{chat(ChatErrorCode::upstream), "The assistant is temporarily unavailable. Try again in a few seconds."},
           Case{chat(ChatErrorCode::unconfigured),
                "The assistant is temporarily unavailable. Try again in a few seconds."},
           Case{chat(ChatErrorCode::photoTooLarge), "Choose a photo up to 20 MB."},
           Case{chat(ChatErrorCode::rateLimited, 17), "Too many messages. Try again in 17 seconds."},
           Case{chat(ChatErrorCode::rateLimited), "Too many messages. Try again in 60 seconds."},
           Case{chat(ChatErrorCode::photosUnavailable), "The server is not accepting photos yet."},
           Case{chat(ChatErrorCode::unknown), "Couldn't get a reply. Please try again."},
           Case{std::make_exception_ptr(std::runtime_error("boom")), "Couldn't get a reply. Please try again."},
           Case{std::make_exception_ptr(42), "Couldn't get a reply. Please try again."},
       }) {
    EXPECT_EQ(chatSendErrorText(c.error).toStdString(), c.text);
  }
  setCurrentLang(AppLang::ru);
  EXPECT_EQ(chatSendErrorText(chat(ChatErrorCode::rateLimited)),
            QStringLiteral("Слишком много сообщений. Попробуйте через 60 с."));
  // The Chinese case gives a delay of 5 and the Russian one gives none, so both the given and the
  // fallback number are seen in a translated text.
  setCurrentLang(AppLang::zh);
  EXPECT_EQ(chatSendErrorText(chat(ChatErrorCode::rateLimited, 5)), QStringLiteral("消息过多，请在 5 秒后重试。"));
}

TEST_F(ChatPage, ASignedInPageShowsItsHistoryAndMovesToItsEnd) {
  signIn();
  api_->historyAnswer = {message(1, "user", "Hi"), message(2, "assistant", "Hello")};
  // Closed before the page opens, so that the load is still waiting when loading() is checked.
  api_->historyHold.close();
  open("home", "connected");
  EXPECT_TRUE(page_->loading());
  EXPECT_FALSE(page_->guest());
  // Connected before the history is let through, or an early jump would go unnoticed.
  QSignalSpy jumps(page_, &ChatPageState::jumpToBottomWanted);
  api_->historyHold.open();
  testing::settle();
  EXPECT_FALSE(page_->loading());
  EXPECT_EQ(contents(), (std::vector<QString>{"Hi", "Hello"}));
  EXPECT_EQ(jumps.count(), 0) << "not before the next frame";
  frame();
  EXPECT_EQ(jumps.count(), 1);
}

TEST_F(ChatPage, AFailedHistoryLeavesAnEmptyUsablePage) {
  signIn();
  api_->historyFails = true;
  open("home");
  EXPECT_FALSE(page_->loading());
  EXPECT_EQ(page_->errorText(), QStringLiteral("Could not load the chat."));
  // The error on screen follows a change of language.
  QSignalSpy changes(page_, &ChatPageState::changed);
  providers_.read(appLangProvider).choose(AppLang::ru);
  EXPECT_GE(changes.count(), 1);
  EXPECT_EQ(page_->errorText(), QStringLiteral("Не удалось загрузить чат."));
  // Back to English before the page is used again. The send that follows shows that a failed load
  // does not block the composer.
  providers_.read(appLangProvider).choose(AppLang::en);
  type("Still here?");
  send();
  EXPECT_EQ(api_->sends.size(), 1u);
}

TEST_F(ChatPage, AGuestPageStartsEmptyWithoutAskingTheService) {
  open();
  EXPECT_TRUE(page_->guest());
  EXPECT_FALSE(page_->loading());
  // A guest has no stored conversation to load, so the page is ready at once and the service must
  // not be asked.
  EXPECT_EQ(api_->historyCalls, 0);
  EXPECT_TRUE(page_->messages().empty());
}

TEST_F(ChatPage, BlanksAloneSendNothingAndAPhotoAloneSendsAnEmptyMessage) {
  open();
  // Spaces and a tab trim to nothing, and with no photo pending there is nothing to send.
  type("  \t ");
  send();
  EXPECT_TRUE(api_->guests.empty());
  EXPECT_TRUE(page_->messages().empty());

  picked = jpeg(1);
  runToEnd(page_->pickAttachment());
  ASSERT_TRUE(page_->hasPendingPhoto());
  // Held, so the list contains just the sent message and no reply, and the photo can be seen to
  // leave the draft as the send starts, not when it ends.
  api_->sendHold.close();
  send();
  ASSERT_EQ(api_->guests.size(), 1u);
  EXPECT_EQ(api_->guests[0].text, QString());
  EXPECT_EQ(api_->guests[0].photo, jpeg(1));
  ASSERT_EQ(page_->messages().size(), 1u);
  EXPECT_TRUE(page_->messages()[0].hasPhoto);
  EXPECT_EQ(page_->messages()[0].content, QString());
  // Local ids are negative and the service's are positive, which keeps the two from colliding.
  EXPECT_LT(page_->messages()[0].id, 0) << "a local id";
  EXPECT_FALSE(page_->hasPendingPhoto());
  api_->sendHold.open();
}

TEST_F(ChatPage, WhileSendingNothingElseStartsButTheComposerStaysEditable) {
  open();
  api_->sendHold.close();
  type("First");
  send();
  ASSERT_TRUE(page_->sending());
  EXPECT_TRUE(page_->busy());
  // The composer was emptied when the first send began, so this is a new draft. Sending it now
  // must be refused without losing it.
  type("Second");
  EXPECT_EQ(page_->composerText(), QStringLiteral("Second"));
  send();
  runToEnd(page_->pickAttachment());
  EXPECT_EQ(api_->guests.size(), 1u);
  // The picker was not even opened: pickAttachment() ends at once while a send is under way.
  EXPECT_EQ(picks, 0);
  EXPECT_FALSE(page_->canReset());
  api_->sendHold.open();
  testing::settle();
  EXPECT_FALSE(page_->sending());
  EXPECT_TRUE(page_->canReset());
  // The end of the first send must not clear the composer, since by then it holds the next
  // message.
  EXPECT_EQ(page_->composerText(), QStringLiteral("Second"));
}

// The guest's eighth message goes with the six shown before it, not itself;
// every reply keeps the id just below its message's.
TEST_F(ChatPage, AGuestMessageCarriesTheSixBeforeIt) {
  open();
  // Four messages and their four replies make the eight checked below. The clock moves a
  // millisecond after each round so that no two sends happen at the same instant.
  for (int i = 1; i <= 4; ++i) {
    type(("m" + std::to_string(i)).c_str());
    send();
    clock_.advance(std::chrono::milliseconds(1));
  }
  ASSERT_EQ(page_->messages().size(), 8u);
  for (std::size_t i = 0; i < 8; i += 2) {
    EXPECT_EQ(page_->messages()[i + 1].id, page_->messages()[i].id - 1);
    EXPECT_EQ(page_->messages()[i + 1].role, QStringLiteral("assistant"));
  }
  // A copy, because the next send adds to the page's own list.
  const std::vector<ChatMessage> before = page_->messages();
  type("m5");
  send();
  ASSERT_EQ(api_->guests.size(), 5u);
  const std::vector<ChatMessage>& earlier = api_->guests.back().earlier;
  ASSERT_EQ(earlier.size(), 6u);
  // Of the eight messages at indexes 0 to 7, the first two (m1 and its reply) are dropped and 2 to
  // 7 are sent along, from m2 to the reply to m4. The new message m5 travels as the text and must
  // not appear among them as well.
  EXPECT_EQ(earlier, std::vector<ChatMessage>(before.begin() + 2, before.end()));
  EXPECT_EQ(centre_->replies.back(), QStringLiteral("Guest reply to m5"));
}

TEST_F(ChatPage, ASignedInSendTakesTheServicesMessagesPhotoAndActions) {
  signIn();
  open("home", "connected");
  // One action that may be shown and three that may not: plain http, https without a host, and a
  // kind other than open_url.
  api_->actions = {ChatAction{"open_url", "Pay", "https://pay.example/x"},
                   ChatAction{"open_url", "Plain", "http://pay.example/x"},
                   ChatAction{"open_url", "No host", "https:///x"}, ChatAction{"copy", "Copy", "https://a.example"}};
  picked = jpeg(7);
  runToEnd(page_->pickAttachment());
  // Surrounding blanks are trimmed before sending: the service gets "Renew".
  type("  Renew  ");
  send();
  ASSERT_EQ(api_->sends.size(), 1u);
  EXPECT_EQ(api_->sends[0].text, QStringLiteral("Renew"));
  EXPECT_EQ(api_->sends[0].account, kChatAccount);
  EXPECT_EQ(api_->sends[0].photo, jpeg(7));
  ASSERT_EQ(page_->messages().size(), 2u);
  const std::int64_t user = page_->messages()[0].id;
  const std::int64_t reply = page_->messages()[1].id;
  // Once the service has answered, the message carries the service's positive id in place of the
  // local negative one.
  EXPECT_GT(user, 0);
  ASSERT_EQ(page_->previews().size(), 1u);
  // The preview has to follow the message to its new id; left under the local one, the row would
  // lose its picture.
  EXPECT_EQ(page_->previews()[0].first, user);
  // The page keeps all four actions as received. The choice of what to offer is made when the
  // model's rows are built, which leaves one.
  EXPECT_EQ(page_->actions().at(reply).size(), 4u);
  EXPECT_EQ(centre_->replies, std::vector<QString>{"Reply to Renew"});
  // Only the https action with a host is offered.
  const QVariantList shown = page_->messageModel()->rows()[1].value("actions").toList();
  ASSERT_EQ(shown.size(), 1);
  EXPECT_EQ(shown[0].toMap().value("label"), QStringLiteral("Pay"));
  EXPECT_EQ(page_->messageModel()->rows()[0].value("preview").toByteArray(), jpeg(7));
}

TEST_F(ChatPage, AFailedSendGivesBackTheTextAndThePhoto) {
  open();
  // No delay is given, so the error text below falls back to 60 seconds.
  api_->sendError = std::make_exception_ptr(ChatApiException(ChatErrorCode::rateLimited, QStringLiteral("slow")));
  picked = jpeg(1);
  runToEnd(page_->pickAttachment());
  type("Hello");
  send();
  // The message was shown when the send began; on failure it is taken out again with its preview,
  // and its text and photo return to the draft.
  EXPECT_TRUE(page_->messages().empty());
  EXPECT_TRUE(page_->previews().empty());
  EXPECT_EQ(page_->composerText(), QStringLiteral("Hello"));
  EXPECT_EQ(page_->pendingPhoto(), jpeg(1));
  EXPECT_EQ(page_->errorText(), QStringLiteral("Too many messages. Try again in 60 seconds."));
  EXPECT_FALSE(page_->sending());

  // What was typed and picked meanwhile stays.
  api_->sendError = std::make_exception_ptr(std::runtime_error("lost"));
  api_->sendHold.close();
  // Sends the returned "Hello" and its photo again, which empties both the composer and the photo
  // slot.
  send();
  EXPECT_TRUE(page_->errorText().isEmpty()) << "cleared as the send starts";
  type("Typed meanwhile");
  page_->removePhoto();
  picked = jpeg(2);
  api_->sendHold.open();
  testing::settle();
  // Text and photo are given back separately. The composer is no longer empty when the failure
  // comes, so the new text wins and "Hello" is dropped; the photo slot is empty, so the first
  // photo returns to it.
  EXPECT_EQ(page_->composerText(), QStringLiteral("Typed meanwhile"));
  EXPECT_EQ(page_->pendingPhoto(), jpeg(1)) << "no other photo was pending";
  EXPECT_EQ(page_->errorText(), QStringLiteral("Couldn't get a reply. Please try again."));
}

TEST_F(ChatPage, ALateReplyAfterSignOutIsNeitherShownNorAnnounced) {
  signIn();
  open("home");
  api_->sendHold.close();
  type("Anyone?");
  send();
  ASSERT_EQ(page_->messages().size(), 1u);
  // Signing out marks the page as not shown at once, but its route stays until the next frame. The
  // reply arrives in that gap, when the page object still exists and could wrongly take it.
  signOut();
  EXPECT_FALSE(page_->shown());
  // The reply comes while the page is still on its way out.
  api_->sendHold.open();
  testing::settle();
  // Without this check the test would also pass if the send had never finished.
  EXPECT_EQ(api_->nextId, 1) << "the answer did come";
  EXPECT_EQ(page_->messages().size(), 1u);
  EXPECT_TRUE(centre_->replies.empty());
  EXPECT_TRUE(stack_.contains(route_)) << "the page goes after the next frame";
  frame();
  EXPECT_FALSE(stack_.contains(route_));
}

TEST_F(ChatPage, AGuestPageClosesWhenASignInCompletes) {
  open();
  signIn();
  frame();
  EXPECT_FALSE(stack_.contains(route_));
}

TEST_F(ChatPage, ANewConversationClearsTheMessagesOnlyWhenTheServiceAgrees) {
  signIn();
  api_->historyAnswer = {message(1, "user", "Hi"), message(2, "assistant", "Hello")};
  open("home");
  type("draft");
  api_->resetFails = true;
  // A refused reset leaves the conversation as it was and shows no error text on the page.
  runToEnd(page_->reset());
  EXPECT_EQ(page_->messages().size(), 2u);
  EXPECT_TRUE(page_->errorText().isEmpty());
  api_->resetFails = false;
  runToEnd(page_->reset());
  EXPECT_TRUE(page_->messages().empty());
  // Only the conversation is cleared; a draft belongs to the next one.
  EXPECT_EQ(page_->composerText(), QStringLiteral("draft"));
  EXPECT_FALSE(page_->canReset());
  // Counts the refused attempt too, so both calls reached the service.
  EXPECT_EQ(api_->resets, 2);
}

TEST_F(ChatPage, SevenPhotosKeepTheSixNewestPreviews) {
  open();
  // Each round sends one photo without text and gets one reply, so photo n is in row 2(n - 1): the
  // first photo in row 0, the second in row 2.
  for (int i = 1; i <= 7; ++i) {
    picked = jpeg(i);
    runToEnd(page_->pickAttachment());
    send();
    clock_.advance(std::chrono::milliseconds(1));
  }
  ASSERT_EQ(page_->previews().size(), 6u);
  // Seven previews less the oldest leaves photos 2 to 7, with the oldest kept in front.
  EXPECT_EQ(page_->previews().front().second, jpeg(2));
  const QVariantMap first = page_->messageModel()->rows()[0];
  EXPECT_TRUE(first.value("hasPhoto").toBool());
  // The message outlives its preview: the row still says it had a photo, but has no bytes to draw.
  EXPECT_TRUE(first.value("preview").toByteArray().isEmpty()) << "shown as the marker";
  EXPECT_EQ(page_->messageModel()->rows()[2].value("preview").toByteArray(), jpeg(2));
}

TEST_F(ChatPage, TheContextNamesThePlatformScreenVersionAndVpn) {
  open("code", "connected");
  // Deliberately unlike the state the page was opened with. A guest page reports the "connected"
  // it was given and not this one.
  vpn_->current = AutoStatus::connecting;
  const auto away = runToEnd(page_->context());
  EXPECT_EQ(*away.value,
            (ChatContext{{"platform", "linux"}, {"screen", "code"}, {"version", "0.3.20"}, {"vpn", "connected"}}));

  stack_.pop();
  signIn();
  open("home", "disconnected");
  vpn_->current = AutoStatus::connecting;
  // Signed in, the state is read anew for each context, so "connecting" replaces the
  // "disconnected" given at opening. back() is the VPN entry, which comes last in the record.
  EXPECT_EQ(runToEnd(page_->context()).value->back().second, QStringLiteral("connecting"));
  vpn_->current = AutoStatus::connected;
  EXPECT_EQ(runToEnd(page_->context()).value->back().second, QStringLiteral("connected"));
  vpn_->fails = true;
  // A failed read gives "unknown" and falls back neither to the state given at opening nor to the
  // last one read.
  EXPECT_EQ(runToEnd(page_->context()).value->back().second, QStringLiteral("unknown"));
}

TEST_F(ChatPage, PickingAPhotoAndItsFailures) {
  open();
  struct Case {
    const char* name;
    std::optional<QByteArray> picked;
    std::exception_ptr error;
    const char* text;  // empty: no error
    bool pending;
  };
  // One byte over the limit. A picker that returns such bytes gets the general text, while one
  // that throws photoTooLarge gets the text naming the limit.
  const QByteArray huge(int(ChatApi::kMaxPhotoBytes) + 1, 'x');
  for (const Case& c : {
           Case{"a photo", jpeg(1), nullptr, "", true},
           Case{"cancelled", std::nullopt, nullptr, "", false},
           Case{"too large", std::nullopt,
                std::make_exception_ptr(ChatApiException(ChatErrorCode::photoTooLarge, QStringLiteral("big"))),
                "Choose a photo up to 20 MB.", false},
           Case{"empty bytes", QByteArray(), nullptr, "Could not open the photo.", false},
           Case{"over 20 MiB", huge, nullptr, "Could not open the photo.", false},
           Case{"not a picture", std::nullopt, std::make_exception_ptr(ChatPhotoImageError("bad")),
                "Could not open the photo.", false},
           Case{"nothing to send", std::nullopt, std::make_exception_ptr(ChatPhotoFormatError("Photo too large")),
                "Could not open the photo.", false},
       }) {
    SCOPED_TRACE(c.name);
    // Clears what an earlier case left pending, so that hasPendingPhoto() speaks for this case
    // alone.
    page_->removePhoto();
    picked = c.picked;
    pickError = c.error;
    runToEnd(page_->pickAttachment());
    EXPECT_FALSE(page_->picking());
    EXPECT_EQ(page_->errorText().toStdString(), c.text);
    EXPECT_EQ(page_->hasPendingPhoto(), c.pending);
  }
  // A photo picked after an error clears it.
  pickError = std::make_exception_ptr(ChatPhotoImageError("bad"));
  runToEnd(page_->pickAttachment());
  pickError = nullptr;
  picked = jpeg(3);
  runToEnd(page_->pickAttachment());
  EXPECT_TRUE(page_->errorText().isEmpty());
  EXPECT_EQ(page_->pendingPhoto(), jpeg(3));
}

TEST_F(ChatPage, AClosedPageDropsWhatArrivesLater) {
  signIn();
  api_->historyHold.close();
  open("home");
  // The pop may destroy the page at once or later. The QPointer turns null if it does, and the
  // checks on the page run only if it is still there.
  const QPointer<ChatPageState> page = page_;
  stack_.pop();
  api_->historyAnswer = {message(1, "user", "Hi")};
  api_->historyHold.open();
  testing::settle();
  // The load had begun before the page closed, so an answer really was on its way to it.
  EXPECT_EQ(api_->historyCalls, 1);
  if (page) {
    EXPECT_TRUE(page->messages().empty());
  }
}

// Closed while the message waits for the VPN's state: nothing is sent.
TEST_F(ChatPage, APageClosedDuringTheVpnWaitSendsNothing) {
  signIn();
  open("home");
  const QPointer<ChatPageState> page = page_;
  // Closed only after the page has opened, so that it is the send that waits here.
  vpn_->hold.close();
  type("Hi");
  send();
  // The page counts as sending from before the VPN's state is known, so the pop falls between
  // showing the message and handing it to the service.
  ASSERT_TRUE(page_->sending());
  stack_.pop();
  vpn_->hold.open();
  testing::settle();
  EXPECT_TRUE(api_->sends.empty());
  EXPECT_TRUE(centre_->replies.empty());
  if (page) {
    EXPECT_EQ(page->messages().size(), 1u) << "the message as typed, no reply";
  }
}

}  // namespace
}  // namespace kalo::app
