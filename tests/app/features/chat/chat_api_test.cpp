#include "app/features/chat/chat_api.h"

#include "app/core/api/api_body.h"
#include "app/core/api/api_client.h"
#include "app/core/i18n/app_lang.h"
#include "app/core/time/app_clock.h"
#include "tests/app/support/standin_api.h"
#include "tests/app/support/virtual_requests.h"
#include "tests/app/support/waits.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <stdexcept>

namespace kalo::app {
namespace {

using namespace std::chrono_literals;
using testing::Outcome;
using testing::thrownAs;
using Headers = std::vector<std::pair<std::string, std::string>>;

constexpr char kToken[] = "aGVhZA.cGF5bG9hZA.c2lnbg";
constexpr std::int64_t kAccountId = 42;
constexpr char kHistory[] = "/v1/chat/history";
constexpr char kMessage[] = "/v1/chat/message";
constexpr char kAutoMessage[] = "/v1/chat/auto/message";
constexpr char kPhoto[] = "/v1/chat/auto/photo";  // the probe (GET) and photo messages (POST)
constexpr char kGuest[] = "/v1/chat/auto/guest";
constexpr char kGuestPhoto[] = "/v1/chat/auto/guest/photo";
constexpr char kReset[] = "/v1/chat/reset";

nlohmann::json rule(const std::string& path, int status, const std::string& body = {}, const Headers& headers = {},
                    int times = 0, const char* method = "*") {
  nlohmann::json rule = {{"path", path}, {"method", method}, {"status", status}, {"body", body}};
  // Headers go as a list of pairs, which keeps their order and would keep a repeated name.
  nlohmann::json list = nlohmann::json::array();
  for (const auto& [name, value] : headers) list.push_back({name, value});
  rule["headers"] = list;
  if (times > 0) rule["times"] = times;
  return rule;
}
// Limited to GET because photo messages are posted to the same path, and both rules have to stand
// side by side.
nlohmann::json probe(int status, const std::string& body = {}, int times = 0) {
  return rule(kPhoto, status, body, {}, times, "GET");
}

// `createdAt` is any JSON value, so tests can also send a number where a date-time belongs.
nlohmann::json messageJson(std::int64_t id, const char* role, const char* content,
                           const nlohmann::json& createdAt = "2026-12-15T10:00:00Z") {
  return {{"id", id}, {"role", role}, {"content", content}, {"created_at", createdAt}};
}
// The parsed counterpart of messageJson(). It has no creation time, although the client does check
// that field in replies.
ChatMessage message(std::int64_t id, const char* role, const char* content, bool hasPhoto = false) {
  return ChatMessage{id, QString::fromUtf8(role), QString::fromUtf8(content), hasPhoto};
}

// A reply of POST /chat/message and its kin.
std::string sendReply(const nlohmann::json& actions = nullptr) {
  nlohmann::json reply = {{"session_id", 3},
                          {"user_message", messageJson(10, "user", "Hi")},
                          {"assistant_message", messageJson(11, "assistant", "Hello")}};
  // Without actions the key is absent altogether rather than null, which is the plain reply most
  // tests want.
  if (!actions.is_null()) reply["actions"] = actions;
  return reply.dump();
}
// What sendReply() without actions must be read as; the ids and texts of the two have to be kept
// the same.
const SendMessageResult kSent{message(10, "user", "Hi"), message(11, "assistant", "Hello"), {}};

// Bodies are compared as text, so the order of the keys here must match the JSON below.
const ChatContext kContext{{"platform", "android"}, {"screen", "chat"}};
const char kContextJson[] = R"({"platform":"android","screen":"chat"})";

using Call = std::function<QCoro::Task<bool>(ChatApi&, CancelToken)>;

// The clock is the first base, so it exists before the request watch and the chat client, which
// both take it. The watch is added to the same shared client that the chat client uses, so it sees
// every request made through it.
class ChatApiTest : public testing::InstalledClock, public testing::StandinApiTest {
 protected:
  ChatApiTest() { apiClient().addInterceptor(watch_); }

  ApiClient& apiClient() { return providers_.read(appApiClientProvider); }
  // Runs `task` to its end, the app clock moving on only while no request
  // is on its way.
  template <class T>
  Outcome<T> drive(QCoro::Task<T> task) {
    return testing::driveInVirtualTime(clock_, *watch_, std::move(task), std::chrono::milliseconds(60s));
  }
  Outcome<bool> drive(const Call& call) { return drive(call(api_, CancelToken())); }

  // A function that returns a value cannot use a fatal assertion. It records the failure and
  // returns a placeholder, so the caller's comparisons fail too instead of reading an empty
  // optional.
  static ChatApiException failureOf(const Outcome<bool>& outcome) {
    std::optional<ChatApiException> error = thrownAs<ChatApiException>(outcome);
    if (!error) {
      ADD_FAILURE() << "did not fail with a ChatApiException";
      return ChatApiException(ChatErrorCode::unknown, QStringLiteral("none"));
    }
    return *error;
  }
  std::size_t requestsSeen() { return service_.requests().size(); }
  // Filters by method, because the probe and the photo message share a path. It hides the base
  // class's function of the same name, which is therefore called with its qualifier.
  std::vector<nlohmann::json> requestsFor(const std::string& path, const std::string& method) {
    std::vector<nlohmann::json> out;
    for (const nlohmann::json& record : StandinApiTest::requestsFor(path)) {
      if (record["method"] == method) out.push_back(record);
    }
    return out;
  }

  // Shared, since the client holds the watch as an interceptor while the tests read from it.
  std::shared_ptr<testing::RequestWatch> watch_ = std::make_shared<testing::RequestWatch>(clock_);
  ChatApi api_{apiClient(), clock_};
};

// These factories turn calls with different results into one type, so a table can hold them side
// by side. The result itself is dropped; only success or the exception remains.
Call history() {
  return [](ChatApi& api, CancelToken cancel) { return testing::discarded(api.history(kToken, cancel)); };
}
Call send(std::optional<ChatContext> context = std::nullopt, std::optional<QByteArray> photo = std::nullopt) {
  // Captures by value, so the call owns its context and photo and can be run several times, long
  // after the arguments are gone.
  return [=](ChatApi& api, CancelToken cancel) {
    return testing::discarded(api.send(kToken, kAccountId, cancel, QStringLiteral("Hi"), context, photo));
  };
}
// A guest call takes neither token nor account id. This one always carries a context and has no
// earlier messages.
Call sendGuest(std::optional<QByteArray> photo = std::nullopt) {
  return [=](ChatApi& api, CancelToken cancel) {
    return testing::discarded(api.sendGuest(cancel, QStringLiteral("Hi"), kContext, {}, photo));
  };
}
Call reset() {
  return [](ChatApi& api, CancelToken) { return testing::ended(api.reset(kToken)); };
}

void expectFailure(const ChatApiException& error, ChatErrorCode code, const QString& message,
                   std::optional<std::int64_t> retryAfter = std::nullopt) {
  // Codes are compared by name, so a failed check prints words instead of raw enum values.
  EXPECT_EQ(chatErrorCodeName(error.code()).toStdString(), chatErrorCodeName(code).toStdString());
  EXPECT_EQ(error.message().toStdString(), message.toStdString());
  EXPECT_EQ(error.retryAfterSeconds(), retryAfter);
}

TEST_F(ChatApiTest, SendTakesThePathOfWhatItCarries) {
  struct Case {
    const char* name;
    std::optional<std::int64_t> accountId;
    std::optional<ChatContext> context;
    std::optional<QByteArray> photo;
    const char* path;
    std::string body;
    nlohmann::json actions = nullptr;
    std::vector<ChatAction> read = {};
  };
  // Bytes whose base64 uses "+", "/" and padding.
  const QByteArray photo("\xfb\xff\xbf\x00", 4);
  // The path follows from what is carried: text alone, text with a context, or a context with a
  // photo. The second row has no account id, to show that it is passed on as absent.
  const Case cases[] = {
      {"plain", kAccountId, std::nullopt, std::nullopt, kMessage, R"({"content":"Hi"})"},
      {"with a context",
       std::nullopt,
       kContext,
       std::nullopt,
       kAutoMessage,
       std::string(R"({"content":"Hi","context":)") + kContextJson + "}",
       nlohmann::json::array({{{"type", "open"}, {"label", "Open servers"}, {"value", "servers"}}}),
       {ChatAction{"open", "Open servers", "servers"}}},
      {"with a photo", kAccountId, kContext, photo, kPhoto,
       std::string(R"({"content":"Hi","context":)") + kContextJson + R"(,"image_jpeg":"+/+/AA=="})",
       nlohmann::json::array()},
  };
  service_.rule(probe(200, R"({"max_bytes":1048576})"));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    service_.rule(rule(c.path, 200, sendReply(c.actions), {}, 0, "POST"));
    // The watch gathers requests over the whole table, so each row counts from here.
    const std::size_t before = watch_->sent.size();
    Outcome<SendMessageResult> outcome =
        drive(api_.send(kToken, c.accountId, CancelToken(), QStringLiteral("Hi"), c.context, c.photo));
    ASSERT_TRUE(outcome.value);
    // An empty list of actions and a missing one both read as no actions.
    EXPECT_EQ(*outcome.value, (SendMessageResult{kSent.userMessage, kSent.assistantMessage, c.read}));

    std::vector<nlohmann::json> posts = requestsFor(c.path, "POST");
    ASSERT_FALSE(posts.empty());
    const nlohmann::json& record = posts.back();
    EXPECT_EQ(record["body"], c.body);
    EXPECT_EQ(headerOf(record, "Authorization"), std::string("Bearer ") + kToken);
    EXPECT_EQ(headerOf(record, "Accept-Language"), langCode(currentLang()).toStdString());
    EXPECT_EQ(headerOf(record, "Content-Type"), "application/json");
    // The photo row sends two requests, the probe and the message; the others send one.
    ASSERT_EQ(watch_->sent.size() - before, c.photo ? 2u : 1u);
    const ApiRequest& sent = watch_->sent.back();
    // The account id travels beside the request, for the client's own use, and is compared here
    // even when absent.
    EXPECT_EQ(sent.extras.accountId, c.accountId);
    EXPECT_EQ(sent.sendTimeout, 30s);
    EXPECT_EQ(sent.receiveTimeout, 90s);
    if (c.photo) {  // the probe went first, without the token
      std::vector<nlohmann::json> probes = requestsFor(kPhoto, "GET");
      ASSERT_EQ(probes.size(), 1u);
      EXPECT_EQ(headerOf(probes[0], "Authorization"), std::nullopt);
      EXPECT_EQ(watch_->sent[before].method, "GET");
    }
  }
  // One request for each of the first two rows and two for the photo row: 1 + 1 + 2 = 4.
  EXPECT_EQ(service_.requests().size(), 4u);
}

TEST_F(ChatApiTest, RefusedStatusesBecomeTheTablesExceptions) {
  struct Case {
    int status;
    Headers headers;
    ChatErrorCode code;
    const char* message;
    std::optional<std::int64_t> retryAfter = std::nullopt;
  };
  // Only 200 is a success, so 201 and 204 fail as well. The wait is read from a number of seconds
  // and only for 429: a date in the header gives none, and the 503 row drops its 30.
  const Case cases[] = {
      {401, {}, ChatErrorCode::unauthorized, "Access token rejected"},
      {413, {}, ChatErrorCode::photoTooLarge, "Photo exceeds the upload limit"},
      {429, {{"retry-after", "30"}}, ChatErrorCode::rateLimited, "Too many messages", 30},
      {429, {{"Retry-After", "Wed, 21 Oct 2026 07:28:00 GMT"}}, ChatErrorCode::rateLimited, "Too many messages"},
      {429, {}, ChatErrorCode::rateLimited, "Too many messages"},
      {502, {}, ChatErrorCode::upstream, "AI is temporarily unavailable"},
      {503, {{"retry-after", "30"}}, ChatErrorCode::unconfigured, "AI chat is not configured"},
      {504, {}, ChatErrorCode::upstream, "AI is temporarily unavailable"},
      {201, {}, ChatErrorCode::unknown, "HTTP 201"},
      {204, {}, ChatErrorCode::unknown, "HTTP 204"},
      {404, {}, ChatErrorCode::unknown, "HTTP 404"},
      {500, {}, ChatErrorCode::unknown, "HTTP 500"},
  };
  // One call for each path, to show that they all share the same table of statuses.
  const std::pair<const char*, Call> calls[] = {
      {kMessage, send()}, {kAutoMessage, send(kContext)}, {kHistory, history()}, {kGuest, sendGuest()}};
  for (const Case& c : cases) {
    for (const auto& [path, call] : calls) {
      SCOPED_TRACE(std::string(path) + " " + std::to_string(c.status));
      // Apart from 204, which has no body, the refusals carry a well-formed reply, so the failure
      // can only come from the status.
      service_.rule(rule(path, c.status, c.status == 204 ? "" : sendReply(), c.headers));
      expectFailure(failureOf(drive(call)), c.code, QString::fromUtf8(c.message), c.retryAfter);
      onlyRequestTo(path);
    }
  }
  // The text form names the code and the message but leaves out the 30 seconds.
  EXPECT_EQ(ChatApiException(ChatErrorCode::rateLimited, "Too many messages", 30).toString(),
            "ChatApiException(ChatErrorCode.rateLimited, Too many messages)");
  EXPECT_STREQ(ChatApiException(ChatErrorCode::photosUnavailable, "Photo context missing").what(),
               "ChatApiException(ChatErrorCode.photosUnavailable, Photo context missing)");
}

// A dropped connection and a client that fails by itself both end as the network code. Signed-in
// calls pass on the transport's own text, while guest calls always say "Network error".
TEST_F(ChatApiTest, NoAnswerIsANetworkFailure) {
  struct Case {
    const char* path;
    Call call;
    bool guest;
  };
  const Case cases[] = {
      {kHistory, history(), false},
      {kMessage, send(), false},
      {kAutoMessage, send(kContext), false},
      {kReset, reset(), false},
      {kGuest, sendGuest(), true},
      {kPhoto, send(kContext, QByteArray("jpeg")), false},  // the probe
      {kPhoto, sendGuest(QByteArray("jpeg")), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    service_.rule({{"path", c.path}, {"drop", true}});
    // Cleared so that the check after the call proves that this row's request failed, not an
    // earlier one.
    watch_->lastError.clear();
    ChatApiException error = failureOf(drive(c.call));
    EXPECT_FALSE(watch_->lastError.empty());
    expectFailure(error, ChatErrorCode::network,
                  c.guest ? QStringLiteral("Network error") : QString::fromStdString(watch_->lastError));
  }
  // A failure without a message of its own.
  auto silent = testing::failingClient("");
  ChatApi quiet(*silent, clock_);
  for (const Call& call : {history(), send(), reset(), sendGuest()}) {
    expectFailure(failureOf(drive(call(quiet, CancelToken()))), ChatErrorCode::network,
                  QStringLiteral("Network error"));
  }
  // The same transport text reaches the signed-in caller and is replaced for the guest.
  auto said = testing::failingClient("reset by peer");
  ChatApi talking(*said, clock_);
  expectFailure(failureOf(drive(send()(talking, CancelToken()))), ChatErrorCode::network,
                QStringLiteral("reset by peer"));
  expectFailure(failureOf(drive(sendGuest()(talking, CancelToken()))), ChatErrorCode::network,
                QStringLiteral("Network error"));
}

TEST_F(ChatApiTest, ACancelDuringADelayedAnswerIsANetworkFailure) {
  struct Case {
    const char* path;
    Call call;
    bool guest;
  };
  const Case cases[] = {
      {kHistory, history(), false},
      {kMessage, send(), false},
      {kGuest, sendGuest(), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    // The answer is held back for 20 seconds, longer than the 5'000 allowed after the cancel, so
    // the outcome below cannot come from the reply.
    service_.rule({{"path", c.path}, {"status", 200}, {"body", sendReply()}, {"delayMs", 20'000}});
    // Counted beforehand, so the wait below ends when this request has arrived and not because of
    // an older record.
    const std::size_t before = StandinApiTest::requestsFor(c.path).size();
    CancelToken cancel;
    // Shared with the running task, which fills it in later; an empty optional means the call is
    // still waiting.
    auto outcome = std::make_shared<std::optional<Outcome<bool>>>();
    // The call is started without being driven to its end, because the test has to step in while
    // the request is under way.
    QCoro::Task<> running = testing::intoOutcome(c.call(api_, cancel), outcome);
    ASSERT_TRUE(testing::runUntil([&] { return StandinApiTest::requestsFor(c.path).size() > before; }, 10'000));
    EXPECT_FALSE(outcome->has_value());
    // Cancelled only after the service has the request, so this covers an interrupted wait rather
    // than a call that never left.
    cancel.cancel();
    ASSERT_TRUE(testing::runUntil([&] { return outcome->has_value(); }, 5'000));
    EXPECT_EQ(watch_->lastErrorType, HttpClientError::Type::cancelled);
    expectFailure(failureOf(**outcome), ChatErrorCode::network,
                  c.guest ? QStringLiteral("Network error") : QString::fromStdString(watch_->lastError));
  }
}

TEST_F(ChatApiTest, PhotoSizeAndContextAreCheckedBeforeAnyRequest) {
  struct Case {
    const char* name;
    Call call;
    std::size_t requests;  // the service saw
    ChatErrorCode code;
    const char* message;
  };
  // Two photos on either side of the limit: exactly the largest size allowed, and one byte more.
  const QByteArray limit(ChatApi::kMaxPhotoBytes, 'j');
  const QByteArray over(ChatApi::kMaxPhotoBytes + 1, 'j');
  // The probe refuses photos here, so a photo that passed the size rule
  // ends with its answer.
  service_.rule(probe(404));
  // A row with one request got as far as the probe; a row with none was refused locally. An empty
  // photo still counts as a photo, whether the byte array is null or merely empty, and is refused
  // under the size rule. The missing context has no guest row, since the guest helper always
  // passes one.
  const Case cases[] = {
      {"20 MiB passes", send(kContext, limit), 1, ChatErrorCode::photosUnavailable, "Photo messages are not available"},
      {"20 MiB passes, guest", sendGuest(limit), 1, ChatErrorCode::photosUnavailable,
       "Photo messages are not available"},
      {"20 MiB and a byte", send(kContext, over), 0, ChatErrorCode::photoTooLarge, "Photo exceeds the upload limit"},
      {"20 MiB and a byte, guest", sendGuest(over), 0, ChatErrorCode::photoTooLarge, "Photo exceeds the upload limit"},
      {"empty", send(kContext, QByteArray()), 0, ChatErrorCode::photoTooLarge, "Photo exceeds the upload limit"},
      {"empty, guest", sendGuest(QByteArray("")), 0, ChatErrorCode::photoTooLarge, "Photo exceeds the upload limit"},
      {"no context", send(std::nullopt, QByteArray("jpeg")), 0, ChatErrorCode::photosUnavailable,
       "Photo context missing"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t seen = requestsSeen();
    const std::size_t sent = watch_->sent.size();
    expectFailure(failureOf(drive(c.call)), c.code, QString::fromUtf8(c.message));
    // Counted at the service and at the client, so a local refusal is shown to have sent nothing
    // at all.
    EXPECT_EQ(requestsSeen() - seen, c.requests);
    EXPECT_EQ(watch_->sent.size() - sent, c.requests);
  }
}

// Only 502, 503 and 504 lead to a second probe, 2000 ms later, and its answer is final. Other
// statuses and unusable limits end the call at once, with no photo posted.
TEST_F(ChatApiTest, PhotoProbeAsksOnceMoreAfterAGatewayError) {
  enum class Ends { sent, refused };
  struct Case {
    const char* name;
    // The newest matching rule answers first. A 503 limited to one use therefore gives the first
    // answer, and the older rule beneath it gives the second.
    std::vector<nlohmann::json> rules;  // oldest first
    int photoBytes;
    // Empty when one probe is enough; {2000} means two probes that far apart in virtual time.
    std::vector<std::int64_t> waitsMs;  // between the probes
    Ends ends;
    ChatErrorCode code = ChatErrorCode::unknown;
    const char* message = "";
    std::optional<std::int64_t> retryAfter = std::nullopt;
  };
  const char* tooLarge = "Photo exceeds the upload limit";
  const char* invalid = "Invalid photo capability";
  const char* unavailable = "Photo messages are not available";
  // In the first row the second probe allows 1,048,576 bytes and the photo has 2,000,000, so it is
  // refused as too large. A photo equal to the limit passes. The limit must be a positive JSON
  // integer in the signed 64-bit range: 9223372036854775807 is taken, one more is not, and
  // 1048576.0 fails for being a float.
  const Case cases[] = {
      {"503, then 200 with a smaller limit",
       {probe(200, R"({"max_bytes":1048576})"), probe(503, "", 1)},
       2'000'000,
       {2000},
       Ends::refused,
       ChatErrorCode::photoTooLarge,
       tooLarge},
      {"503 twice", {probe(503)}, 10, {2000}, Ends::refused, ChatErrorCode::unconfigured, "AI chat is not configured"},
      {"502, then 504",
       {probe(504), probe(502, "", 1)},
       10,
       {2000},
       Ends::refused,
       ChatErrorCode::upstream,
       "AI is temporarily unavailable"},
      {"504, then 404",
       {probe(404), probe(504, "", 1)},
       10,
       {2000},
       Ends::refused,
       ChatErrorCode::photosUnavailable,
       unavailable},
      {"503, then the photo fits", {probe(200, R"({"max_bytes":4})"), probe(503, "", 1)}, 4, {2000}, Ends::sent},
      {"the photo fits exactly", {probe(200, R"({"max_bytes":4})")}, 4, {}, Ends::sent},
      {"a byte too many",
       {probe(200, R"({"max_bytes":3})")},
       4,
       {},
       Ends::refused,
       ChatErrorCode::photoTooLarge,
       tooLarge},
      {"404", {probe(404)}, 10, {}, Ends::refused, ChatErrorCode::photosUnavailable, unavailable},
      {"405", {probe(405)}, 10, {}, Ends::refused, ChatErrorCode::photosUnavailable, unavailable},
      {"max_bytes 0", {probe(200, R"({"max_bytes":0})")}, 10, {}, Ends::refused, ChatErrorCode::upstream, invalid},
      {"max_bytes negative",
       {probe(200, R"({"max_bytes":-5})")},
       10,
       {},
       Ends::refused,
       ChatErrorCode::upstream,
       invalid},
      {"max_bytes a float",
       {probe(200, R"({"max_bytes":1048576.0})")},
       10,
       {},
       Ends::refused,
       ChatErrorCode::upstream,
       invalid},
      {"max_bytes a text",
       {probe(200, R"({"max_bytes":"1048576"})")},
       10,
       {},
       Ends::refused,
       ChatErrorCode::upstream,
       invalid},
      {"max_bytes beyond the integers",
       {probe(200, R"({"max_bytes":9223372036854775808})")},
       10,
       {},
       Ends::refused,
       ChatErrorCode::upstream,
       invalid},
      {"max_bytes the largest integer", {probe(200, R"({"max_bytes":9223372036854775807})")}, 10, {}, Ends::sent},
      {"no max_bytes", {probe(200, R"({"limit":1048576})")}, 10, {}, Ends::refused, ChatErrorCode::upstream, invalid},
      {"a list", {probe(200, R"([{"max_bytes":1048576}])")}, 10, {}, Ends::refused, ChatErrorCode::upstream, invalid},
      {"no JSON", {probe(200, "max_bytes=1048576")}, 10, {}, Ends::refused, ChatErrorCode::upstream, invalid},
      {"401", {probe(401)}, 10, {}, Ends::refused, ChatErrorCode::unauthorized, "Access token rejected"},
      {"413", {probe(413)}, 10, {}, Ends::refused, ChatErrorCode::photoTooLarge, tooLarge},
      {"429",
       {rule(kPhoto, 429, "", {{"retry-after", "30"}}, 0, "GET")},
       10,
       {},
       Ends::refused,
       ChatErrorCode::rateLimited,
       "Too many messages",
       30},
      {"500", {probe(500)}, 10, {}, Ends::refused, ChatErrorCode::unknown, "HTTP 500"},
  };
  // Both post paths would accept a message throughout, so a missing post means that the client
  // itself held it back.
  service_.rule(rule(kPhoto, 200, sendReply(), {}, 0, "POST"));
  service_.rule(rule(kGuestPhoto, 200, R"({"reply":"Seen"})", {}, 0, "POST"));
  for (const Case& c : cases) {
    // Guests probe the same path as signed-in users; only the path of the post differs.
    for (bool guest : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (guest ? ", guest" : ""));
      // Rules pile up over the table, and the newest ones answer, so earlier rows do not get in
      // the way.
      for (const nlohmann::json& r : c.rules) service_.rule(r);
      const QByteArray photo(c.photoBytes, 'j');
      const std::size_t probesBefore = requestsFor(kPhoto, "GET").size();
      const std::size_t postsBefore = requestsFor(guest ? kGuestPhoto : kPhoto, "POST").size();
      const std::size_t from = watch_->sentAt.size();

      Outcome<bool> outcome = drive(guest ? sendGuest(photo) : send(kContext, photo));
      const std::size_t probes = requestsFor(kPhoto, "GET").size() - probesBefore;
      // There is one probe more than there are waits. This check is fatal because the loop below
      // uses the count to index the send times.
      ASSERT_EQ(probes, c.waitsMs.size() + 1);
      std::vector<std::int64_t> waits;
      // Takes the gaps between probes only. With `from` at 7 and two probes, i is just 8; the
      // message sent afterwards at index 9 is left out.
      for (std::size_t i = from + 1; i < from + probes; ++i) waits.push_back(watch_->sentAt[i] - watch_->sentAt[i - 1]);
      EXPECT_EQ(waits, c.waitsMs);
      EXPECT_EQ(requestsFor(guest ? kGuestPhoto : kPhoto, "POST").size() - postsBefore, c.ends == Ends::sent ? 1u : 0u);
      if (c.ends == Ends::sent) {
        EXPECT_TRUE(outcome.value);
      } else {
        expectFailure(failureOf(outcome), c.code, QString::fromUtf8(c.message), c.retryAfter);
      }
    }
  }
}

// A chat client that notes, at each photo it encodes, how many requests
// had gone out by then.
class EncodingWatch final : public ChatApi {
 public:
  EncodingWatch(ApiClient& client, AppClock& clock, const testing::RequestWatch& watch)
      : ChatApi(client, clock), watch_(watch) {}
  // Mutable because photoText() is const. Each entry is the number of requests sent when a photo
  // was encoded.
  mutable std::vector<std::size_t> encodedAfter;

 protected:
  std::string photoText(const QByteArray& photo) const override {
    encodedAfter.push_back(watch_.sent.size());
    // Hands over to the real encoding, so the message that goes out is unchanged.
    return ChatApi::photoText(photo);
  }

 private:
  const testing::RequestWatch& watch_;
};

// Encoding a large photo costs time and memory, so it must not happen for a photo that is about to
// be refused. An encoding before the probe would show up as a smaller count.
TEST_F(ChatApiTest, APhotoIsEncodedOnlyOnceTheProbeHasPassedIt) {
  struct Case {
    const char* name;
    std::optional<nlohmann::json> probe;  // none: no probe is asked
    int photoBytes;
    bool sent;
  };
  const Case cases[] = {
      {"the photo fits", probe(200, R"({"max_bytes":4})"), 4, true},
      {"a byte too many", probe(200, R"({"max_bytes":3})"), 4, false},
      {"no photo messages", probe(404), 4, false},
      {"a gateway error twice", probe(503), 4, false},
      {"over the size rule", std::nullopt, ChatApi::kMaxPhotoBytes + 1, false},
  };
  service_.rule(rule(kPhoto, 200, sendReply(), {}, 0, "POST"));
  service_.rule(rule(kGuestPhoto, 200, R"({"reply":"Seen"})", {}, 0, "POST"));
  // Uses the fixture's client, so the fixture's watch counts these requests too.
  EncodingWatch api(apiClient(), clock_, *watch_);
  for (const Case& c : cases) {
    for (bool guest : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (guest ? ", guest" : ""));
      if (c.probe) service_.rule(*c.probe);
      api.encodedAfter.clear();
      const std::size_t before = watch_->sent.size();
      const QByteArray photo(c.photoBytes, 'j');
      Outcome<bool> outcome =
          drive(guest ? sendGuest(photo)(api, CancelToken()) : send(kContext, photo)(api, CancelToken()));
      // Success must match the row before the encodings are looked at, for signed-in users and
      // guests alike.
      EXPECT_EQ(outcome.value.has_value(), c.sent);
      if (c.sent) {
        // After the probe, before the message.
        EXPECT_EQ(api.encodedAfter, std::vector<std::size_t>{before + 1});
        EXPECT_EQ(watch_->sent.size(), before + 2);
      } else {
        EXPECT_TRUE(api.encodedAfter.empty());
      }
    }
  }
}

TEST_F(ChatApiTest, SendGuestSendsTheLastSixMessagesWithoutTheToken) {
  // Nine messages, of which 4 to 9 go out. Message 5 has a photo and no text and becomes a
  // placeholder text, 7 has neither and stays empty, and 8 has both and sends only its text.
  const std::vector<ChatMessage> earlier = {
      message(1, "user", "one"),        message(2, "user", "", true),  // too early to go out
      message(3, "assistant", "three"), message(4, "user", "four"),
      message(5, "user", "", true),     message(6, "assistant", "six \u00e9"),
      message(7, "user", ""),           message(8, "user", "look", true),
      message(9, "assistant", "nine"),
  };
  const std::string sentHistory =
      R"([{"role":"user","content":"four"},{"role":"user","content":"[Screenshot attached]"},)"
      R"({"role":"assistant","content":"six \u00e9"},{"role":"user","content":""},)"
      R"({"role":"user","content":"look"},{"role":"assistant","content":"nine"}])";
  // The blanks around the reply test that a text with content is handed on untrimmed.
  service_.rule(rule(kGuest, 200, R"({"reply":"  Hello there \n"})"));
  Outcome<QString> outcome =
      drive(api_.sendGuest(CancelToken(), QStringLiteral("Hi"), kContext, earlier, std::nullopt));
  ASSERT_TRUE(outcome.value);
  EXPECT_EQ(*outcome.value, QStringLiteral("  Hello there \n"));  // as received
  nlohmann::json record = onlyRequestTo(kGuest);
  EXPECT_EQ(record["method"], "POST");
  EXPECT_EQ(record["body"], std::string(R"({"content":"Hi","context":)") + kContextJson + R"(,"history":)" +
                                nlohmann::ordered_json::parse(sentHistory).dump() + "}");
  EXPECT_EQ(headerOf(record, "Authorization"), std::nullopt);
  // A guest request must carry no account id beside it either, not just no token.
  EXPECT_EQ(watch_->sent.back().extras.accountId, std::nullopt);
  EXPECT_EQ(watch_->sent.back().sendTimeout, 30s);
  EXPECT_EQ(watch_->sent.back().receiveTimeout, 90s);

  // With a photo, after the probe; fewer than six earlier messages all go.
  service_.rule(probe(200, R"({"max_bytes":10})"));
  service_.rule(rule(kGuestPhoto, 200, R"({"reply":"Seen"})"));
  // The bytes FF D8 FF split into 63, 61, 35, 63, which is "/9j/" in base64. Three bytes are
  // within the probe's limit of 10.
  outcome =
      drive(api_.sendGuest(CancelToken(), QStringLiteral("Hi"), kContext,
                           {message(1, "user", "one"), message(2, "assistant", "two")}, QByteArray("\xff\xd8\xff", 3)));
  ASSERT_TRUE(outcome.value);
  EXPECT_EQ(*outcome.value, QStringLiteral("Seen"));
  record = onlyRequestTo(kGuestPhoto);
  // The photo stands between the context and the history; the text comparison fixes this order.
  EXPECT_EQ(record["body"], std::string(R"({"content":"Hi","context":)") + kContextJson +
                                R"(,"image_jpeg":"/9j/","history":[{"role":"user","content":"one"},)"
                                R"({"role":"assistant","content":"two"}]})");
  EXPECT_EQ(headerOf(record, "Authorization"), std::nullopt);
  EXPECT_EQ(headerOf(onlyRequestTo(kPhoto), "Authorization"), std::nullopt);
}

// Blank text, a missing or wrongly typed reply, a list and a body that is not JSON all end the
// same way, so a guest never gets an empty answer as a success.
TEST_F(ChatApiTest, SendGuestWithoutAReplyTextIsAnEmptyReply) {
  for (const char* body : {R"({"reply":" \t\n "})", R"({"reply":""})", R"({"reply":null})", R"({"reply":5})",
                           R"({"text":"Hello"})", R"(["Hello"])", "Hello", ""}) {
    SCOPED_TRACE(body);
    service_.rule(rule(kGuest, 200, body));
    expectFailure(failureOf(drive(sendGuest())), ChatErrorCode::upstream, QStringLiteral("Empty reply"));
    onlyRequestTo(kGuest);
  }
}

// Two kinds of bad reply are kept apart: a body that is not a JSON object is a chat failure with
// its own message, while an object with wrong fields is a data error of another type.
TEST_F(ChatApiTest, SendNeedsAnObjectThatHoldsBothMessages) {
  for (const char* body : {"[]", "null", "\"ok\"", "Hello", ""}) {
    SCOPED_TRACE(body);
    service_.rule(rule(kMessage, 200, body));
    expectFailure(failureOf(drive(send())), ChatErrorCode::upstream, QStringLiteral("Invalid reply"));
  }
  // Other wrong shapes are data errors.
  nlohmann::json good = nlohmann::json::parse(sendReply());
  std::vector<std::pair<const char*, nlohmann::json>> broken;
  // Changes a fresh copy of the good reply each time, so each row has exactly one fault and a
  // failure points to it.
  auto with = [&](const char* name, const std::function<void(nlohmann::json&)>& change) {
    nlohmann::json body = good;
    change(body);
    broken.emplace_back(name, body);
  };
  with("no session_id", [](nlohmann::json& b) { b.erase("session_id"); });
  // The session id is checked although the results compared in these tests do not contain it.
  with("session_id a text", [](nlohmann::json& b) { b["session_id"] = "3"; });
  with("no user message", [](nlohmann::json& b) { b.erase("user_message"); });
  with("assistant message a text", [](nlohmann::json& b) { b["assistant_message"] = "Hello"; });
  with("created_at not a date-time", [](nlohmann::json& b) { b["assistant_message"]["created_at"] = "yesterday"; });
  // A date without a time is refused, even though it is a valid date.
  with("created_at a date", [](nlohmann::json& b) { b["user_message"]["created_at"] = "2026-12-15"; });
  with("no created_at", [](nlohmann::json& b) { b["user_message"].erase("created_at"); });
  // Stays a float in the dumped text, as 10.0, so a whole value alone is not enough for an id.
  with("id a float", [](nlohmann::json& b) { b["user_message"]["id"] = 10.0; });
  with("content null", [](nlohmann::json& b) { b["user_message"]["content"] = nullptr; });
  with("action label a number", [](nlohmann::json& b) {
    b["actions"] = nlohmann::json::array({{{"type", "open"}, {"label", 5}, {"value", "x"}}});
  });
  with("action a text", [](nlohmann::json& b) { b["actions"] = nlohmann::json::array({"open"}); });
  // One action not wrapped in a list; it is refused rather than read as a list of one.
  with("actions an object", [](nlohmann::json& b) { b["actions"] = {{"type", "open"}}; });
  for (const auto& [name, body] : broken) {
    SCOPED_TRACE(name);
    service_.rule(rule(kMessage, 200, body.dump()));
    Outcome<bool> outcome = drive(send());
    EXPECT_TRUE(thrownAs<ApiBodyError>(outcome));
    // The data error must come through as it is, not turned into a chat exception on the way.
    EXPECT_FALSE(thrownAs<ChatApiException>(outcome));
  }
}

TEST_F(ChatApiTest, HistoryReadsTheLastFiftyMessages) {
  // The first three messages show the date-time forms that are accepted: an offset instead of Z, a
  // space for the T together with a fraction, and a time without seconds.
  nlohmann::json first = messageJson(1, "user", "Hi", "2026-12-15T10:00:00+03:00");
  first["has_photo"] = true;
  nlohmann::json second = messageJson(2, "assistant", "Hello", "2026-12-15 10:00:01.5Z");
  // Only the JSON value true means a photo. The text "true" here and the number 1 below are both
  // read as no photo, without an error.
  second["has_photo"] = "true";
  nlohmann::json third = messageJson(3, "user", "", "2026-12-15T10:01Z");
  third["has_photo"] = 1;
  // A role other than user or assistant is kept as it came and does not count as the user's.
  nlohmann::json fourth = messageJson(4, "system", "note");
  service_.rule(
      rule(kHistory, 200, nlohmann::json{{"messages", nlohmann::json::array({first, second, third, fourth})}}.dump()));
  // Taken from its provider rather than the fixture's own object, so the app's wiring is checked
  // as well.
  ChatApi& provided = providers_.read(chatApiProvider);
  Outcome<std::vector<ChatMessage>> outcome = drive(provided.history(kToken, CancelToken()));
  ASSERT_TRUE(outcome.value);
  EXPECT_EQ(*outcome.value, (std::vector<ChatMessage>{message(1, "user", "Hi", true), message(2, "assistant", "Hello"),
                                                      message(3, "user", ""), message(4, "system", "note")}));
  EXPECT_TRUE(outcome.value->at(0).isUser());
  EXPECT_FALSE(outcome.value->at(3).isUser());
  nlohmann::json record = onlyRequestTo(kHistory);
  EXPECT_EQ(record["method"], "GET");
  EXPECT_EQ(record["query"], "limit=50");
  EXPECT_EQ(headerOf(record, "Authorization"), std::string("Bearer ") + kToken);
  // History is given 15 seconds to answer, against 90 for a message that waits for a generated
  // reply.
  EXPECT_EQ(watch_->sent.back().receiveTimeout, 15s);

  // One bad message fails the whole list: in the last body the first message is good, but the
  // second is dated 30 February. A number in place of a date-time is refused too.
  for (const std::string& body :
       {std::string("{}"), std::string(R"({"messages":{}})"), std::string("[]"), std::string(R"({"messages":[1]})"),
        nlohmann::json{{"messages", nlohmann::json::array({messageJson(1, "user", "Hi", "15.12.2026 10:00")})}}.dump(),
        nlohmann::json{{"messages", nlohmann::json::array({messageJson(1, "user", "Hi", 1765792800)})}}.dump(),
        nlohmann::json{
            {"messages", nlohmann::json::array({first, messageJson(2, "user", "Hi", "2026-02-30T10:00:00Z")})}}
            .dump()}) {
    SCOPED_TRACE(body);
    service_.rule(rule(kHistory, 200, body));
    Outcome<bool> failed = drive(history());
    EXPECT_TRUE(thrownAs<ApiBodyError>(failed));
    EXPECT_FALSE(thrownAs<ChatApiException>(failed));
  }
}

// The answer's status does not matter to a reset, so even a 401 or 500 completes it. Getting no
// answer at all is still a network failure, as the table of dropped connections shows.
TEST_F(ChatApiTest, ResetCompletesWhateverTheStatus) {
  for (int status : {200, 204, 401, 404, 500, 503}) {
    SCOPED_TRACE(status);
    service_.rule(rule(kReset, status, status == 204 ? "" : "{}"));
    EXPECT_TRUE(drive(reset()).value);
    nlohmann::json record = onlyRequestTo(kReset);
    EXPECT_EQ(record["method"], "POST");
    // The request is a POST without a body; the token alone says whose chat is meant.
    EXPECT_EQ(record["body"], "");
    EXPECT_EQ(headerOf(record, "Authorization"), std::string("Bearer ") + kToken);
  }
}

}  // namespace
}  // namespace kalo::app
