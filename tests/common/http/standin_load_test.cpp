// The stand-in service's two load endpoints, the probe hints and the load
// upload, driven over real HTTPS the way the app's load learning drives them.
#include "common/http/curl_transfer.h"

#include "tests/support/standin_service.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace kalo::http {
namespace {

using nlohmann::json;
using testing_support::StandinService;

const std::string kHost = "api.test.invalid";
const std::string kTicket = "Ticket_0123456789-abcdefghijklmn";

// GoogleTest builds a new fixture for each test, so rules and recorded requests never carry over.
// The exact record counts and indexes used below depend on that.
class StandinLoad : public ::testing::Test {
 protected:
  // The .invalid top-level domain is reserved and never resolves in DNS, so requests reach the
  // service only through the routing handed to perform().
  StandinLoad() : service_({{kHost, "127.0.0.10"}}) {}

  // The body is sent for POST alone; with another method the argument is ignored. An HTTP error
  // status such as 503 still comes back as a Response, and only a transfer that yields an Error
  // fails the test here.
  Response call(const std::string& method, const std::string& target, const std::string& body = {}) {
    Request request;
    request.method = method;
    request.url = "https://" + kHost + target;
    request.headers = {{"Authorization", "Bearer access-7"}, {"X-KALO-Load-Ticket", kTicket}};
    if (method == "POST") {
      request.headers.push_back({"Content-Type", "application/json"});
      request.body = body;
    }
    Result result = perform(std::move(request), {}, &service_.routing());
    if (!std::holds_alternative<Response>(result)) {
      // ADD_FAILURE does not abort, which a helper returning a value needs, since the fatal macros
      // work only in void functions. The caller goes on with an empty Response.
      ADD_FAILURE() << target << ": " << std::get<Error>(result).message;
      return {};
    }
    return std::get<Response>(result);
  }
  // Takes a JSON array of ids: {"a"} becomes events [{"id":"a","outcome":"kept"}]. Malformed
  // events have to go through call() with raw text instead.
  Response upload(const json& ids) {
    json events = json::array();
    for (const auto& id : ids) events.push_back({{"id", id}, {"outcome", "kept"}});
    return call("POST", "/v1/auto/quality/load", json{{"ticket", kTicket}, {"events", events}}.dump());
  }
  // With exceptions turned off, text that is not JSON parses to a discarded value, so a comparison
  // reports a mismatch instead of throwing.
  static json bodyOf(const Response& response) { return json::parse(response.body, nullptr, false); }

  StandinService service_;
};

TEST_F(StandinLoad, AnUploadNoRuleAnswersIsAcknowledgedWholeAndRecorded) {
  // A non-object event and one without a text id are not acknowledged.
  const std::string body =
      R"({"ticket":")" + kTicket + R"(","events":[{"id":"e1"},7,{"id":3},{"id":"e2","outcome":"kept"}]})";
  const Response answer = call("POST", "/v1/auto/quality/load", body);
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.header("content-type"), "application/json");
  // The extra parentheses keep the macro from splitting its arguments at the commas inside the
  // braces.
  EXPECT_EQ(bodyOf(answer), (json{{"acknowledged", {"e1", "e2"}}}));

  const std::vector<json> uploads = service_.loadUploads();
  // Fatal on purpose: the lines below index uploads[0].
  ASSERT_EQ(uploads.size(), 1u);
  EXPECT_EQ(uploads[0]["method"], "POST");
  // The record holds the body as the text that was sent, not as parsed JSON.
  EXPECT_EQ(uploads[0]["body"], body);
  // The header was sent as "Authorization", so the lookup must ignore case.
  EXPECT_EQ(StandinService::headerOf(uploads[0], "authorization"), "Bearer access-7");
  EXPECT_EQ(StandinService::headerOf(uploads[0], "x-kalo-load-ticket"), kTicket);
  EXPECT_EQ(StandinService::headerOf(uploads[0], "X-Absent"), std::nullopt);
}

TEST_F(StandinLoad, UploadRulesShapeTheAnswer) {
  struct Case {
    const char* name;
    json rule;
    int status;
    json body;  // null: not JSON
    std::optional<std::string> retryAfter;
  };
  // Every row uploads a, b and c. A numeric "acknowledge" takes that many from the front, so 2
  // gives a and b, while 9 is capped at all three. A rule without "status" answers 200, and a
  // "body" replaces the acknowledgement.
  const std::vector<Case> cases = {
      {"none", {{"acknowledge", "none"}}, 200, {{"acknowledged", json::array()}}, std::nullopt},
      {"first two", {{"acknowledge", 2}}, 200, {{"acknowledged", {"a", "b"}}}, std::nullopt},
      {"more than sent", {{"acknowledge", 9}}, 200, {{"acknowledged", {"a", "b", "c"}}}, std::nullopt},
      {"all", {{"acknowledge", "all"}}, 200, {{"acknowledged", {"a", "b", "c"}}}, std::nullopt},
      {"fixed body",
       {{"status", 429}, {"headers", {{"Retry-After", "600"}}}, {"body", {{"detail", "slow down"}}}},
       429,
       {{"detail", "slow down"}},
       "600"},
      {"fixed text", {{"status", 409}, {"body", "gone"}}, 409, nullptr, std::nullopt},
      {"acknowledged with another status",
       {{"status", 500}, {"acknowledge", 1}},
       500,
       {{"acknowledged", {"a"}}},
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // No rule here has a "times" limit, so each new one must win over those left by earlier rows.
    service_.loadUpload(c.rule);
    const Response answer = upload({"a", "b", "c"});
    EXPECT_EQ(answer.status, c.status);
    if (c.body.is_null()) {
      EXPECT_EQ(answer.body, "gone");
    } else {
      EXPECT_EQ(bodyOf(answer), c.body);
    }
    // Rows with nullopt require the header to be absent.
    EXPECT_EQ(answer.header("retry-after"), c.retryAfter);
  }
  // Uploads answered with an error status are recorded too, one per row.
  EXPECT_EQ(service_.loadUploads().size(), cases.size());
}

TEST_F(StandinLoad, RulesThatRunOutGiveWayAndMalformedUploadsAreRefused) {
  service_.loadUpload({{"status", 503}, {"times", 1}});
  EXPECT_EQ(upload({"a"}).status, 503);
  EXPECT_EQ(bodyOf(upload({"a"})), (json{{"acknowledged", {"a"}}}));  // the default again

  // In order: not JSON, no events, events that are an object instead of an array, and a top-level
  // array.
  for (const std::string body : {"not json", R"({"ticket":"t"})", R"({"events":{}})", "[]"}) {
    const Response answer = call("POST", "/v1/auto/quality/load", body);
    EXPECT_EQ(answer.status, 422) << body;
    EXPECT_EQ(bodyOf(answer)["detail"]["code"], "INVALID_REQUEST") << body;
  }
  // Another method on the path is not an upload.
  EXPECT_EQ(call("GET", "/v1/auto/quality/load").status, 404);
}

TEST_F(StandinLoad, HintRulesAnswerByDirectionAndRecordTheQuery) {
  // Even unanswered, this request is recorded and becomes records[0].
  EXPECT_EQ(call("GET", "/v1/auto/quality/load/hints?direction=down&network=wifi").status, 404);  // no rule yet

  const json hints = {
      {"hints", {{{"route", "r1"}, {"alternative", "r2"}, {"network", "wifi"}, {"direction", "down"}}}}};
  service_.loadHints({{"body", hints}}, "down");
  service_.loadHints({{"status", 429}, {"headers", {{"Retry-After", "120"}}}}, "up");
  const Response down = call("GET", "/v1/auto/quality/load/hints?direction=down&network=wifi");
  // The parameters are swapped compared with the call above, so matching must go by name, not
  // position.
  const Response up = call("GET", "/v1/auto/quality/load/hints?network=wifi&direction=up");
  const Response other = call("GET", "/v1/auto/quality/load/hints?direction=sideways&network=wifi");
  EXPECT_EQ(down.status, 200);
  EXPECT_EQ(bodyOf(down), hints);
  EXPECT_EQ(up.status, 429);
  EXPECT_EQ(up.header("retry-after"), "120");
  EXPECT_EQ(other.status, 404);

  // A rule without a direction answers both.
  service_.loadHints({{"status", 204}});
  // The earlier "down" rule would answer 200 here; getting 204 shows that the newer rule wins.
  EXPECT_EQ(call("GET", "/v1/auto/quality/load/hints?direction=down&network=other").status, 204);

  const std::vector<json> records = service_.loadHintRequests();
  // The 404 before any rule, then down, up, sideways and the final 204 call.
  ASSERT_EQ(records.size(), 5u);
  EXPECT_EQ(StandinService::queryOf(records[1], "direction"), "down");
  EXPECT_EQ(StandinService::queryOf(records[2], "direction"), "up");
  EXPECT_EQ(StandinService::queryOf(records[2], "network"), "wifi");
  EXPECT_EQ(StandinService::queryOf(records[2], "absent"), std::nullopt);
  EXPECT_EQ(StandinService::headerOf(records[2], "X-KALO-Load-Ticket"), kTicket);
  EXPECT_EQ(StandinService::headerOf(records[2], "Authorization"), "Bearer access-7");
}

TEST_F(StandinLoad, AQueryRuleMatchesTheDecodedValue) {
  // Two plain strings in braces form a JSON array, so "query" is the pair ["name", "a b/c"], not
  // an object.
  service_.rule({{"path", "/v1/echo"}, {"query", {"name", "a b/c"}}, {"status", 200}});
  EXPECT_EQ(call("GET", "/v1/echo?name=a%20b%2Fc").status, 200);
  // "a" is only the start of the wanted value; the whole decoded value has to match.
  EXPECT_EQ(call("GET", "/v1/echo?name=a").status, 404);
  EXPECT_EQ(StandinService::queryOf(service_.requests()[0], "name"), "a b/c");
}

}  // namespace
}  // namespace kalo::http
