// The support chat's state over a scripted service in virtual time: one
// page per stack and account, loading and paging, marking what was on
// screen, sending with a request id that survives a retry, polling only
// in front, and the unread count.
#include "app/features/chat/support_chat.h"

#include "app/core/api/app_api_client.h"
#include "app/core/async/detached.h"
#include "app/features/chat/support_unread.h"
#include "tests/app/features/chat/chat_fakes.h"
#include "tests/app/support/task_outcome.h"

#include <QSignalSpy>

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace kalo::app {
namespace {

using namespace std::chrono_literals;
using testing::ChatFixture;
using testing::kChatAccount;
using testing::runToEnd;
using testing::settle;

struct Asked {
  std::string method;
  std::string target;  // path and query
  Json body;
  std::string authorization;
};

// The service as the test scripts it: every request noted, each answered
// by `answer`, held while `hold` is closed.
class ScriptedService final : public HttpAdapter {
 public:
  QCoro::Task<http::Result> fetch(ApiRequest request) override {
    Asked asked{request.method, request.url.toString(QUrl::FullyEncoded).toStdString(),
                request.body.isEmpty() ? Json() : Json::parse(request.body.toStdString(), nullptr, false),
                request.header("Authorization").value_or("")};
    requests.push_back(asked);
    co_await hold.pass();
    co_return answer(asked);
  }
  void close(bool) override {}

  std::vector<Asked> of(const std::string& method, const std::string& prefix) const {
    std::vector<Asked> out;
    for (const Asked& a : requests) {
      if (a.method == method && a.target.rfind(prefix, 0) == 0) out.push_back(a);
    }
    return out;
  }

  std::function<http::Result(const Asked&)> answer = [](const Asked&) { return http::Response{404, {}, ""}; };
  std::vector<Asked> requests;
  testing::Hold hold;
};

http::Result ok(const Json& body) { return http::Response{200, {}, body.dump()}; }

Json staff(std::int64_t id, bool read = false) {
  return Json{{"id", id}, {"operator", true}, {"read", read}, {"content", "Staff " + std::to_string(id)}};
}
Json own(std::int64_t id) { return Json{{"id", id}, {"operator", false}, {"content", "Me " + std::to_string(id)}}; }

class SupportChatTest : public ChatFixture {
 protected:
  SupportChatTest() {
    providers_.override(appApiClientProvider, [this](ProviderContainer&) {
      auto adapter = std::make_unique<ScriptedService>();
      service_ = adapter.get();
      return std::make_unique<ApiClient>(ApiClientOptions{}, std::move(adapter));
    });
    providers_.read(appApiClientProvider);
    service_->answer = [this](const Asked& asked) -> http::Result {
      if (asked.target.rfind("/chat/support/read", 0) == 0) return http::Response{readStatus, {}, ""};
      if (asked.target.rfind("/chat/support/unread", 0) == 0) return unread;
      if (asked.method == "POST") return sent;
      return page;
    };
    signIn();
  }

  SupportChatState& open() {
    auto state = std::make_unique<SupportChatState>(
        providers_, kChatAccount, SupportChatOptions{.clock = &clock_, .lifecycle = &lifecycle_, .requestId = [this] {
                                                       return QStringLiteral("id-%1").arg(++ids_);
                                                     }});
    state_ = state.get();
    route_ = stack_.push(QStringLiteral("support"), std::move(state));
    state_->start(route_);
    settle();
    return *state_;
  }
  std::vector<std::int64_t> keys() const {
    std::vector<std::int64_t> out;
    for (const QVariantMap& row : state_->rowModel()->rows()) out.push_back(row.value("key").toLongLong());
    return out;
  }
  // Rows laid out at 60 px apart from y = 0, the list from y = 0 to `height`.
  void report(const std::vector<std::pair<std::int64_t, QRectF>>& rows, double height = 300) {
    std::map<std::int64_t, QRectF> rects(rows.begin(), rows.end());
    state_->reportGeometry(QRectF(0, 0, 400, height), rects);
    settle();
  }
  std::vector<Json> marks() const {
    std::vector<Json> out;
    for (const Asked& a : service_->of("POST", "/chat/support/read")) out.push_back(a.body["ids"]);
    return out;
  }

  ScriptedService* service_ = nullptr;
  http::Result page = ok(Json{{"messages", Json::array()}, {"more", false}});
  http::Result sent = ok(own(100));
  http::Result unread = ok(Json{{"unread", 0}});
  long readStatus = 200;
  int ids_ = 0;
  SupportChatState* state_ = nullptr;
  PageRoute* route_ = nullptr;
};

TEST_F(SupportChatTest, OpeningTwiceShowsOnePageBroughtToTheTop) {
  bool firstEnded = false;
  runDetached("opening", [&]() -> QCoro::Task<> {
    co_await SupportChat::openOn(stack_, kChatAccount);
    firstEnded = true;
  });
  settle();
  ASSERT_EQ(stack_.depth(), 1);
  PageRoute* support = stack_.routes()[0].get();
  stack_.push(QStringLiteral("chat"), std::make_unique<QObject>());
  const auto again = runToEnd(SupportChat::openOn(stack_, kChatAccount));
  ASSERT_FALSE(again.error);
  EXPECT_EQ(stack_.depth(), 1);
  EXPECT_TRUE(stack_.isCurrent(support));
  EXPECT_FALSE(firstEnded);
  // Another account has its own page.
  runDetached("opening", [&]() -> QCoro::Task<> { co_await SupportChat::openOn(stack_, 7); });
  settle();
  EXPECT_EQ(stack_.depth(), 2);
  stack_.remove(support);
  settle();
  EXPECT_TRUE(firstEnded);
  // Once it has gone, an opening pushes a new page.
  runDetached("opening", [&]() -> QCoro::Task<> { co_await SupportChat::openOn(stack_, kChatAccount); });
  settle();
  EXPECT_EQ(stack_.depth(), 2);
}

TEST_F(SupportChatTest, LoadsNewestFirstAndLeavesOutMessagesWithoutAnIntegerId) {
  page = ok(Json{{"messages", Json::array({own(3), staff(5), Json{{"id", "6"}, {"content", "x"}}, staff(4),
                                           Json{{"id", 7.0}}, "text"})},
                 {"more", true}});
  open();
  EXPECT_EQ(keys(), (std::vector<std::int64_t>{5, 4, 3}));
  EXPECT_TRUE(state_->more());
  const auto asked = service_->of("GET", "/chat/support");
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].target, "/chat/support");
  EXPECT_EQ(asked[0].authorization, "Bearer " + testing::chatSession().accessToken().toStdString());
}

TEST_F(SupportChatTest, MoreIsSetByTheFirstLoadAndByOlderLoadsOnly) {
  page = ok(Json{{"messages", Json::array({staff(10, true)})}, {"more", true}});
  open();
  EXPECT_TRUE(state_->more());
  page = ok(Json{{"messages", Json::array({staff(11, true)})}, {"more", false}});
  runToEnd(state_->load());
  EXPECT_TRUE(state_->more()) << "a poll does not hide it";
  page = ok(Json{{"messages", Json::array({staff(2, true)})}, {"more", false}});
  runToEnd(state_->load(true));
  EXPECT_FALSE(state_->more());
  EXPECT_EQ(service_->requests.back().target, "/chat/support?before=10");
  EXPECT_EQ(keys(), (std::vector<std::int64_t>{11, 10, 2}));
}

TEST_F(SupportChatTest, OlderOnAnEmptyPageLoadsTheNewest) {
  page = ok(Json{{"messages", Json::array()}, {"more", true}});
  open();
  runToEnd(state_->load(true));
  EXPECT_EQ(service_->requests.back().target, "/chat/support");
}

TEST_F(SupportChatTest, AFailedLoadKeepsTheMessagesAndTheNextLoadClearsItsText) {
  page = ok(Json{{"messages", Json::array({staff(1, true)})}});
  open();
  for (const http::Result& failure : std::vector<http::Result>{
           http::Response{500, {}, "{}"}, ok(Json{{"messages", "none"}}), http::Response{200, {}, "not json"},
           http::Error{http::Error::Kind::Transport, "reset"}}) {
    page = failure;
    runToEnd(state_->load());
    EXPECT_EQ(state_->errorText(), QStringLiteral("Could not load messages"));
    EXPECT_EQ(keys(), std::vector<std::int64_t>{1});
    EXPECT_FALSE(state_->loading());
  }
  // The error on screen follows a change of language.
  QSignalSpy changes(state_, &SupportChatState::changed);
  providers_.read(appLangProvider).choose(AppLang::ru);
  EXPECT_GE(changes.count(), 1);
  EXPECT_EQ(state_->errorText(), QStringLiteral("Не удалось загрузить переписку"));
  providers_.read(appLangProvider).choose(AppLang::en);
  page = ok(Json{{"messages", Json::array()}});
  runToEnd(state_->load());
  EXPECT_TRUE(state_->errorText().isEmpty());
}

// Only staff messages not yet read whose rows share an area with the list
// are marked; a row that touches its edge has not been seen.
TEST_F(SupportChatTest, OnlyStaffRowsOnScreenAreMarkedRead) {
  page = ok(Json{{"messages", Json::array({staff(1), staff(2), staff(3, true), own(4), staff(5)})}});
  unread = ok(Json{{"unread", 2}});
  open();
  providers_.listen(supportUnreadProvider, &lifecycle_, [] {});  // the badge watches the count
  const auto counts = [&] { return service_->of("GET", "/chat/support/unread").size(); };
  ASSERT_EQ(counts(), 1u);
  frame();  // the load has been drawn: the view reports where the rows are
  EXPECT_TRUE(marks().empty()) << "nothing reported yet";
  report({{5, QRectF(0, 280, 400, 60)},    // half on screen
          {4, QRectF(0, 200, 400, 60)},    // own
          {3, QRectF(0, 100, 400, 60)},    // already read
          {2, QRectF(0, 300, 400, 60)},    // touches the bottom edge
          {1, QRectF(0, -60, 400, 60)}});  // touches the top edge
  ASSERT_EQ(marks().size(), 1u);
  EXPECT_EQ(marks()[0], Json::array({5}));
  EXPECT_EQ(state_->marked(), std::set<std::int64_t>{5});
  EXPECT_EQ(counts(), 2u) << "the badge counts again";
  // Scrolled: row 2 comes into view; 5 is not marked twice.
  report({{5, QRectF(0, 200, 400, 60)}, {2, QRectF(0, 260, 400, 60)}});
  ASSERT_EQ(marks().size(), 2u);
  EXPECT_EQ(marks()[1], Json::array({2}));
}

TEST_F(SupportChatTest, AFailedMarkIsTriedAgainAtTheNextCheck) {
  page = ok(Json{{"messages", Json::array({staff(1)})}});
  readStatus = 500;
  open();
  report({{1, QRectF(0, 0, 400, 60)}});
  EXPECT_TRUE(state_->marked().empty());
  readStatus = 200;
  report({{1, QRectF(0, 0, 400, 60)}});
  EXPECT_EQ(marks().size(), 2u);
  EXPECT_EQ(state_->marked(), std::set<std::int64_t>{1});
}

TEST_F(SupportChatTest, ARetryOfTheSameTextKeepsItsRequestId) {
  open();
  sent = http::Response{503, {}, ""};
  state_->editInput(QStringLiteral("  Help me  "));
  runToEnd(state_->send());
  EXPECT_EQ(state_->errorText(), QStringLiteral("Could not send. Try again."));
  EXPECT_EQ(state_->input(), QStringLiteral("  Help me  "));
  runToEnd(state_->send());
  state_->editInput(QStringLiteral("Help me, please"));
  sent = ok(Json{{"content", "no id"}});  // an answer without an id fails too
  runToEnd(state_->send());
  sent = ok(own(100));
  runToEnd(state_->send());
  const auto posts = service_->of("POST", "/chat/support");
  ASSERT_EQ(posts.size(), 4u);
  EXPECT_EQ(posts[0].body, (Json{{"content", "Help me"}, {"request_id", "id-1"}}));
  EXPECT_EQ(posts[1].body["request_id"], "id-1");
  EXPECT_EQ(posts[2].body, (Json{{"content", "Help me, please"}, {"request_id", "id-2"}}));
  EXPECT_EQ(posts[3].body["request_id"], "id-2");
  EXPECT_TRUE(state_->input().isEmpty());
  EXPECT_TRUE(state_->errorText().isEmpty());
  EXPECT_EQ(state_->requestId(), std::nullopt);
  EXPECT_EQ(keys(), std::vector<std::int64_t>{100});
}

TEST_F(SupportChatTest, BlanksAreNotSentAndTheInputKeepsThreeThousandUnits) {
  open();
  state_->editInput(QStringLiteral(" \n\t "));
  runToEnd(state_->send());
  EXPECT_TRUE(service_->of("POST", "/chat/support").empty());
  EXPECT_EQ(state_->editInput(QString(3001, QChar('a'))).size(), 3000);
  EXPECT_EQ(state_->editInput(QString(3000, QChar('a')) + "b").size(), 3000) << "a full field takes no more";
  // Read-only while sending.
  service_->hold.close();
  state_->sendInput();
  settle();
  ASSERT_TRUE(state_->sending());
  EXPECT_EQ(state_->editInput(QStringLiteral("x")).size(), 3000);
  service_->hold.open();
  settle();
  EXPECT_FALSE(state_->sending());
}

TEST_F(SupportChatTest, PollsEveryEightSecondsOnlyInFrontAndOnTop) {
  page = ok(Json{{"messages", Json::array({staff(1)})}});
  open();
  ASSERT_EQ(keys(), std::vector<std::int64_t>{1});
  const auto loads = [&] {
    std::size_t n = 0;
    for (const Asked& a : service_->of("GET", "/chat/support")) n += a.target.rfind("/chat/support/", 0) != 0;
    return n;
  };
  ASSERT_EQ(loads(), 1u);
  clock_.advance(8s);
  settle();
  EXPECT_EQ(loads(), 2u);
  // Covered by another page: no poll.
  PageRoute* above = stack_.push(QStringLiteral("chat"), std::make_unique<QObject>());
  clock_.advance(16s);
  settle();
  EXPECT_EQ(loads(), 2u);
  stack_.remove(above);
  // In the background: no poll and no mark of a row on screen.
  lifecycle_.setState(LifecycleState::hidden);
  clock_.advance(16s);
  settle();
  EXPECT_EQ(loads(), 2u);
  report({{1, QRectF(0, 0, 400, 60)}});
  EXPECT_TRUE(marks().empty());
  // Back in front: a load at once.
  lifecycle_.setState(LifecycleState::resumed);
  settle();
  EXPECT_EQ(loads(), 3u);
  report({{1, QRectF(0, 0, 400, 60)}});
  EXPECT_EQ(marks().size(), 1u) << "in front the same row is marked";
  // Closed: the timer stops.
  stack_.pop();
  clock_.advance(40s);
  settle();
  EXPECT_EQ(loads(), 3u);
}

TEST_F(SupportChatTest, ASessionChangeDropsResultsAndEmptiesThePage) {
  service_->hold.close();
  page = ok(Json{{"messages", Json::array({staff(1)})}});
  open();
  EXPECT_TRUE(state_->shown());
  signIn(7);
  EXPECT_FALSE(state_->shown());
  service_->hold.open();
  settle();
  EXPECT_TRUE(keys().empty());
  EXPECT_TRUE(state_->errorText().isEmpty());
  signIn();
  EXPECT_TRUE(state_->shown());
}

class SupportUnreadTest : public SupportChatTest {};

TEST_F(SupportUnreadTest, CountsForTheSignedInAccountOnly) {
  signOut();
  SupportUnread& count = providers_.read(supportUnreadProvider);
  EXPECT_EQ(count.count(), 0);
  EXPECT_TRUE(service_->requests.empty()) << "signed out: no request";
  unread = ok(Json{{"unread", 3}});
  service_->hold.close();
  signIn();
  EXPECT_EQ(count.phase(), SupportUnread::Phase::loading);
  EXPECT_EQ(count.count(), std::nullopt);
  service_->hold.open();
  settle();
  EXPECT_EQ(count.count(), 3);
  EXPECT_EQ(service_->of("GET", "/chat/support/unread").size(), 1u);
  for (const http::Result& failure :
       std::vector<http::Result>{http::Response{500, {}, "{}"}, ok(Json{{"unread", "3"}}), ok(Json{{"unread", 1.5}}),
                                 ok(Json::array()), http::Error{http::Error::Kind::Transport, "x"}}) {
    unread = failure;
    providers_.invalidate(supportUnreadProvider);
    SupportUnread& again = providers_.read(supportUnreadProvider);
    settle();
    EXPECT_EQ(again.phase(), SupportUnread::Phase::failed);
    EXPECT_EQ(again.count(), std::nullopt);
  }
  SupportUnread& last = providers_.read(supportUnreadProvider);
  signOut();
  EXPECT_EQ(last.count(), 0);
}

}  // namespace
}  // namespace kalo::app
