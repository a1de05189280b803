/*
 * The fixture overrides the providers with factories that build the fakes, and keeps a raw pointer
 * to those a test steers. A fake call with a Hold notes itself first where it keeps a record, then
 * waits at the gate, and only then reads the fields that decide between an error and an answer. A
 * test can therefore start a call, look at what was asked, set the outcome and let the call go on.
 * The session changes through the auth fake, with no sign-in request.
 */
#pragma once

// The chat pages over scripted services: the session as the test sets it,
// an assistant whose answers wait at the test's gates, a connection whose
// status the test sets, a photo picker that gives what the test says and
// a notification centre that notes the replies it hears of.
#include "app/core/api/api_client.h"
#include "app/core/i18n/app_lang.h"
#include "app/core/storage/preferences.h"
#include "app/core/time/app_clock.h"
#include "app/core/window_lifecycle.h"
#include "app/features/android_auto/connection/auto_vpn.h"
#include "app/features/auth/notifier/auth_notifier.h"
#include "app/features/chat/chat_api.h"
#include "app/features/chat/chat_photo.h"
#include "app/features/common/page_stack.h"
#include "app/features/notifications/notification_center.h"
#include "tests/app/support/waits.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <exception>
#include <memory>
#include <optional>
#include <stdexcept>
#include <vector>

namespace kalo::app::testing {

constexpr std::int64_t kChatAccount = 42;

inline AuthAuthenticated chatSession(std::int64_t account = kChatAccount, const char* token = "aGVhZA.b25l.c2lnbg") {
  return AuthAuthenticated(LoginMethod::email, Account{account, QStringLiteral("a@example.org"), true, false},
                           QString::fromLatin1(token), QStringLiteral("refresh"));
}

class ChatAuth final : public AuthNotifier {
 public:
  using AuthNotifier::AuthNotifier;
  // Opens the notifier's own state setter to the fixture, so that listeners get the new session
  // through the usual path.
  void set(AuthState state) { setState(std::move(state)); }
};

// A client that is never asked: the fakes answer every call themselves.
class UnusedAdapter final : public HttpAdapter {
 public:
  // Not a coroutine, so the exception leaves the call itself, before there is a task to await.
  QCoro::Task<http::Result> fetch(ApiRequest) override { throw std::logic_error("no request was expected"); }
  void close(bool) override {}
};

// What one guest send was given. It has no token or account; the earlier messages travel with the
// call instead.
struct GuestCall {
  QString text;
  ChatContext context;
  std::vector<ChatMessage> earlier;
  std::optional<QByteArray> photo;
};
struct SendCall {
  QString token;
  std::optional<std::int64_t> account;
  QString text;
  std::optional<ChatContext> context;
  std::optional<QByteArray> photo;
};

class FakeChatApi final : public ChatApi {
 public:
  FakeChatApi(ApiClient& client, AppClock& clock) : ChatApi(client, clock) {}

  // The count goes up before the wait, so a test can see a load that is still held. Cancellation
  // is looked at after the gate, which catches a cancel made during the wait, and it comes before
  // historyFails.
  QCoro::Task<std::vector<ChatMessage>> history(QString, CancelToken cancel) override {
    ++historyCalls;
    co_await historyHold.pass();
    if (cancel.isCancelled()) throw ChatApiException(ChatErrorCode::network, QStringLiteral("cancelled"));
    if (historyFails) throw ChatApiException(ChatErrorCode::network, QStringLiteral("down"));
    co_return historyAnswer;
  }
  // The arguments are noted before the gate, so failed and waiting sends are in the list too. The
  // id moves on only after the error check: the first success gives messages 2 and 3, the next 4
  // and 5, and a failure between them uses up none.
  QCoro::Task<SendMessageResult> send(QString token, std::optional<std::int64_t> account, CancelToken, QString text,
                                      std::optional<ChatContext> context, std::optional<QByteArray> photo) override {
    sends.push_back({token, account, text, context, photo});
    co_await sendHold.pass();
    if (sendError) std::rethrow_exception(sendError);
    ++nextId;
    const std::int64_t user = nextId * 2;
    co_return SendMessageResult{
        ChatMessage{user, QStringLiteral("user"), text, photo.has_value()},
        ChatMessage{user + 1, QStringLiteral("assistant"), QStringLiteral("Reply to ") + text, false}, actions};
  }
  // Shares sendHold and sendError with send(), so one setting steers both kinds of chat. The
  // answer is the bare text, without ids or actions.
  QCoro::Task<QString> sendGuest(CancelToken, QString text, ChatContext context, std::vector<ChatMessage> earlier,
                                 std::optional<QByteArray> photo) override {
    guests.push_back({text, context, earlier, photo});
    co_await sendHold.pass();
    if (sendError) std::rethrow_exception(sendError);
    co_return QStringLiteral("Guest reply to ") + text;
  }
  // Has no gate, and counts the attempt even when it then fails.
  QCoro::Task<> reset(QString) override {
    ++resets;
    if (resetFails) throw ChatApiException(ChatErrorCode::upstream, QStringLiteral("down"));
    co_return;
  }

  std::vector<ChatMessage> historyAnswer;
  bool historyFails = false;
  int historyCalls = 0;
  std::exception_ptr sendError;
  std::vector<ChatAction> actions;
  std::vector<SendCall> sends;
  std::vector<GuestCall> guests;
  bool resetFails = false;
  int resets = 0;
  std::int64_t nextId = 0;
  // Separate from sendHold, so a history load can stay waiting while a send completes.
  Hold historyHold;
  Hold sendHold;
};

class NotedReplies final : public NotificationCenter {
 public:
  QCoro::Task<> assistantReplied(QString text) override {
    replies.push_back(text);
    co_return;
  }
  std::vector<QString> replies;
};

class ScriptedVpn final : public AutoVpn {
 public:
  QCoro::Task<AutoStatus> status() override {
    // Both fields are read after the gate, so a status changed during the wait is the one
    // returned.
    co_await hold.pass();
    if (fails) throw AutoVpnStateError("no controller");
    co_return current;
  }
  AutoStatus current = AutoStatus::disconnected;
  bool fails = false;
  Hold hold;
};

class ChatFixture : public ::testing::Test {
 protected:
  ChatFixture()
      : client_(ApiClientOptions{}, std::make_unique<UnusedAdapter>()), lifecycle_(nullptr), stack_(providers_) {
    // The clock is installed process-wide, before any provider is built below.
    AppClock::install(&clock_);
    providers_.override(appLangProvider, [this](ProviderContainer&) {
      return std::make_unique<AppLangNotifier>([this] { return Preferences::open(dir_.path()); });
    });
    providers_.override(authNotifierProvider, [this](ProviderContainer& c) -> std::unique_ptr<AuthNotifier> {
      auto auth = std::make_unique<ChatAuth>(c, clock_, [this] { return Preferences::open(dir_.path()); });
      // Set before the notifier is handed over, so its first reader already finds a signed-out
      // session.
      auth->set(AuthUnauthenticated{});
      auth_ = auth.get();
      return auth;
    });
    providers_.override(chatApiProvider, [this](ProviderContainer&) {
      auto api = std::make_unique<FakeChatApi>(client_, clock_);
      // The container owns the fake and this pointer only watches it. Should the factory run
      // again, the pointer moves to the new object.
      api_ = api.get();
      return api;
    });
    providers_.override(notificationCenterProvider, [this](ProviderContainer&) {
      auto centre = std::make_unique<NotedReplies>();
      centre_ = centre.get();
      return centre;
    });
    providers_.override(autoVpnProvider, [this](ProviderContainer&) {
      auto vpn = std::make_unique<ScriptedVpn>();
      vpn_ = vpn.get();
      return vpn;
    });
    providers_.override(chatPhotoPickerProvider, [this](ProviderContainer&) {
      // The coroutine reaches the fixture through the closure kept in the picker, so the picker
      // must outlive a pick that is still waiting. An error wins over a picture, and with neither
      // set the pick yields no photo.
      return std::make_unique<ChatPhotoPicker>(ChatPhotoPicker{[this]() -> QCoro::Task<std::optional<QByteArray>> {
        ++picks;
        co_await pickHold.pass();
        if (pickError) std::rethrow_exception(pickError);
        co_return picked;
      }});
    });
    // Reading runs the factories now; until then the raw pointers are null and signIn() would
    // crash.
    providers_.read(authNotifierProvider);
    providers_.read(chatApiProvider);
    providers_.read(notificationCenterProvider);
    providers_.read(autoVpnProvider);
    setCurrentLang(AppLang::en);
  }
  // Runs before the members are destroyed, so the installed clock is withdrawn while clock_ still
  // exists. The language is global as well and would otherwise stay English for the next test.
  ~ChatFixture() override {
    setCurrentLang(AppLang::ru);
    AppClock::install(nullptr);
  }

  void signIn(std::int64_t account = kChatAccount) { auth_->set(chatSession(account)); }
  void signOut() { auth_->set(AuthUnauthenticated{}); }
  // A frame reaches the screen: what waits for one runs.
  void frame() {
    lifecycle_.frameSwapped();
    settle();
  }

  // The order of these members matters: they are destroyed from the last to the first. The stack
  // goes before the container it was given, and the container with its fakes goes before the
  // client and clock they were built on.
  QTemporaryDir dir_;
  VirtualClock clock_;
  ApiClient client_;
  WindowLifecycle lifecycle_;
  ProviderContainer providers_;
  PageStack stack_;
  ChatAuth* auth_ = nullptr;
  FakeChatApi* api_ = nullptr;
  NotedReplies* centre_ = nullptr;
  ScriptedVpn* vpn_ = nullptr;
  int picks = 0;
  std::optional<QByteArray> picked;
  std::exception_ptr pickError;
  Hold pickHold;
};

}  // namespace kalo::app::testing
