/*
 * Plays the server side of one-time-code sign-in, sessions, account, assistant chat and support
 * chat, all from memory. handle() routes a request and returns a status with JSON text, or nullopt
 * when it does not claim the path. A code request stores a challenge, verification spends it and
 * opens a session with two tokens, and the later calls find that session by its bearer token.
 * Accounts, devices, conversations and support chats are kept apart from sessions, so they outlive
 * a logout. The remaining methods let the controlling side script events: post a staff message,
 * age a token or the challenges, and read the whole state.
 */
#include "testing/standin-service/signin.h"

#include <QByteArray>
#include <QDateTime>
#include <QRandomGenerator>
#include <QUuid>

#include <algorithm>
#include <cctype>
#include <limits>
#include <stdexcept>

namespace kalo::standin {
namespace {

using nlohmann::json;

const char* const kCapabilitiesHeader = "X-KALO-Auto-Capabilities";
// verify() requires each of these as a text in the request's "device" object; an empty text
// passes.
const char* const kDeviceKeys[] = {"platform", "os_version", "device_model", "app_version", "install_id", "name"};

// Gives errors one shape, {"detail": {"code": ..., "message": ...}}, so a client can branch on the
// code and not on the wording.
SignIn::Reply refusal(int status, const std::string& code, const std::string& message) {
  return {status, json{{"detail", {{"code", code}, {"message", message}}}}.dump()};
}

SignIn::Reply invalid(const std::string& message) { return refusal(422, "INVALID_REQUEST", message); }

SignIn::Reply unauthorized(const std::string& code, const std::string& message) { return refusal(401, code, message); }

// Uses the URL alphabet and drops the '=' padding, as JWT parts require: 32 bytes come out as 43
// characters, 12 bytes as 16.
std::string base64url(const QByteArray& bytes) {
  return bytes.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals).toStdString();
}

QByteArray randomBytes(qsizetype count) {
  QByteArray bytes(count, '\0');
  // bounded(256) yields 0 to 255, so a byte can take any value; the system generator needs no
  // seeding.
  for (char& c : bytes) c = static_cast<char>(QRandomGenerator::system()->bounded(256));
  return bytes;
}

// "header.payload.signature", each part base64url; the signature is random.
std::string token(const json& payload) {
  // The header names HS256 only to give the token a JWT's form. The signature is random bytes, so
  // it cannot be verified with a key; this service recognises a token by comparing its whole text
  // with the stored one.
  const std::string header = json{{"alg", "HS256"}, {"typ", "JWT"}}.dump();
  return base64url(QByteArray::fromStdString(header)) + "." + base64url(QByteArray::fromStdString(payload.dump())) +
         "." + base64url(randomBytes(32));
}

// Builds the code as text, digit by digit, so leading zeros survive: four digits can give "0042",
// which as a number would shrink to 42.
std::string randomCode(int digits) {
  std::string code;
  for (int i = 0; i < digits; ++i) code += static_cast<char>('0' + QRandomGenerator::system()->bounded(10));
  return code;
}

// Looks a header up in a list of [name, value] pairs. The name matches in any case, the first
// match wins, and nullopt means the header is absent, which differs from present but empty.
std::optional<std::string> header(const json& headers, const std::string& name) {
  for (const json& h : headers) {
    const std::string n = h.at(0).get<std::string>();
    // The four-iterator form of std::equal also compares lengths, so a name that is only a prefix
    // of the other does not match.
    if (std::equal(n.begin(), n.end(), name.begin(), name.end(), [](char a, char b) {
          // The casts matter because std::tolower is undefined for negative values, which a plain
          // char can hold for non-ASCII bytes.
          return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
        })) {
      return h.at(1).get<std::string>();
    }
  }
  return std::nullopt;
}

// Also false when the value is not an object at all, since contains() then finds nothing; at() is
// reached only for a key that exists.
bool isText(const json& object, const char* key) { return object.contains(key) && object.at(key).is_string(); }

}  // namespace

// Starts from an active subscription and lets the options override the defaults. An invalid option
// throws out of the constructor, so Service::enableSignIn, which builds the new object before
// assigning it, keeps the sign-in mode it had.
SignIn::SignIn(const json& options)
    : subscription_(json{{"id", 1}, {"status", "active"}, {"expires_at", "2030-01-01T00:00:00Z"}, {"max_devices", 5}}) {
  for (const auto& [key, value] : options.items()) {
    if (key == "emailCodeLength") {
      if (value != 4 && value != 6) throw std::invalid_argument("emailCodeLength must be 4 or 6");
      emailCodeLength_ = value.get<int>();
    } else if (key == "challengeLifetimeSeconds") {
      if (!value.is_number_integer() || value.get<int>() < 0)
        throw std::invalid_argument("challengeLifetimeSeconds must be an integer >= 0");
      challengeLifetimeSeconds_ = value.get<int>();
    } else if (key == "subscription") {
      // Null is a valid choice here and is passed on as it is: account() then reports
      // "subscription": null.
      if (!value.is_object() && !value.is_null()) throw std::invalid_argument("subscription must be an object or null");
      subscription_ = value;
    } else if (key == "assistant") {
      if (!value.is_boolean()) throw std::invalid_argument("assistant must be a bool");
      assistant_ = value.get<bool>();
    } else if (key == "supportAutoReply") {
      if (!value.is_boolean()) throw std::invalid_argument("supportAutoReply must be a bool");
      supportAutoReply_ = value.get<bool>();
    } else if (key == "fixedCodes") {
      if (!value.is_object()) throw std::invalid_argument("fixedCodes must map a login to a code");
      for (const auto& [login, code] : value.items()) {
        if (!code.is_string()) throw std::invalid_argument("fixedCodes must map a login to a code");
        // The key is the login as text, so a numeric telegram_id of 42 is listed under "42". The
        // code may have any length, and requestCode() reports that length.
        fixedCodes_[login] = code.get<std::string>();
      }
    } else if (key != "op") {
      throw std::invalid_argument("unknown sign-in option " + key);
    }
  }
}

std::optional<SignIn::Reply> SignIn::handle(const std::string& method, const std::string& path, const json& headers,
                                            const std::string& body, const std::string& query) {
  // The order of these checks decides who answers. Support paths go to supportReply() for good,
  // even when it returns nullopt, while assistantReply() may decline and let the sign-in routes
  // below have the request.
  if (assistant_ && path.rfind("/v1/chat/support", 0) == 0) return supportReply(method, path, headers, body, query);
  if (assistant_) {
    if (std::optional<Reply> reply = assistantReply(method, path, headers, body)) return reply;
  }
  if (path == "/v1/account") return account(method, headers);
  if (path == "/v1/auth/methods" && method == "GET")
    return Reply{200, json{{"email", true}, {"tolva_otp", true}, {"telegram_username", true}}.dump()};
  // From here on only POST routes remain, so another method is left unclaimed instead of being
  // refused with 405.
  if (method != "POST") return std::nullopt;
  if (path == "/v1/auth/logout") return logout(headers);

  std::string word, action;
  if (path == "/v1/auth/tolva/otp/request" || path == "/v1/auth/telegram/otp/request" ||
      path == "/v1/auth/tolva/otp/verify" || path == "/v1/auth/telegram/otp/verify") {
    // For "/v1/auth/tolva/otp/verify" the rest is "tolva/otp/verify": the text before the first
    // slash gives the word "tolva", the text after the last gives the action "verify". For the
    // refresh path both stay empty, which leads to refresh() at the end.
    const std::string rest = path.substr(std::string("/v1/auth/").size());
    word = rest.substr(0, rest.find('/'));
    action = rest.substr(rest.rfind('/') + 1);
  } else if (path != "/v1/auth/refresh") {
    return std::nullopt;
  }
  // With exceptions turned off, malformed JSON gives a discarded value, which the next check turns
  // into a 422 answer.
  const json request = json::parse(body, nullptr, false);
  if (request.is_discarded() || !request.is_object()) return invalid("The body is not a JSON object");
  if (action == "request") return requestCode(word, request);
  if (action == "verify") return verify(word, request, headers);
  return refresh(request);
}

// Stores a new challenge and returns its id, but not the code; state() is where the code can be
// read. Earlier challenges for the same login are left alone, so each can still be verified until
// it expires or is used.
SignIn::Reply SignIn::requestCode(const std::string& word, const json& body) {
  json login;
  if (word == "tolva") {
    if (!isText(body, "email") || body.at("email").get<std::string>().empty()) return invalid("email must be a text");
    login = {{"email", body.at("email")}};
  } else if (body.contains("telegram_id")) {
    if (!body.at("telegram_id").is_number_integer() || body.at("telegram_id").get<long long>() <= 0)
      return invalid("telegram_id must be a positive integer");
    login = {{"telegram_id", body.at("telegram_id")}};
  } else {
    if (!isText(body, "username") || body.at("username").get<std::string>().empty())
      return invalid("telegram_id or username is required");
    login = {{"username", body.at("username")}};
  }
  int digits = word == "tolva" ? emailCodeLength_ : 6;
  std::string code = randomCode(digits);
  // login holds exactly one member, so its first value is the login itself. A number is dumped to
  // text to match the keys of fixedCodes_.
  const json loginValue = login.begin().value();
  const std::string loginText = loginValue.is_string() ? loginValue.get<std::string>() : loginValue.dump();
  if (auto fixed = fixedCodes_.find(loginText); fixed != fixedCodes_.end()) {
    code = fixed->second;
    // code_length in the answer must describe the code that will be accepted: a fixed code "12345"
    // reports 5, whatever emailCodeLength_ says.
    digits = static_cast<int>(code.size());
  }
  Challenge challenge{QUuid::createUuid().toString(QUuid::WithoutBraces).toStdString(), word, login, code,
                      Clock::now() + std::chrono::seconds(challengeLifetimeSeconds_)};
  challenges_.push_back(challenge);
  return {200, json{{"challenge_id", challenge.id},
                    {"resend_after_seconds", 60},
                    {"expires_in_seconds", challengeLifetimeSeconds_},
                    {"code_length", digits}}
                   .dump()};
}

// Checks the request's shape first, then the capabilities header, then the challenge, and changes
// accounts, devices and sessions only once all have passed. A refused attempt therefore opens no
// session and leaves the challenge unused.
SignIn::Reply SignIn::verify(const std::string& word, const json& body, const json& headers) {
  const std::optional<std::string> capabilities = header(headers, kCapabilitiesHeader);
  // Recorded before any check, so state() shows what the latest attempt sent even if it was
  // refused; null means the header was missing.
  lastCapabilities_ = capabilities ? json(*capabilities) : json(nullptr);
  if (!isText(body, "challenge_id") || !isText(body, "code")) return invalid("challenge_id and code must be texts");
  if (!body.contains("device") || !body.at("device").is_object()) return invalid("device must be an object");
  const json& device = body.at("device");
  for (const char* key : kDeviceKeys) {
    if (!isText(device, key)) return invalid(std::string("device.") + key + " must be a text");
  }
  if (!capabilities) return refusal(400, "CAPABILITIES_REQUIRED", std::string(kCapabilitiesHeader) + " is missing");

  auto challenge = std::find_if(challenges_.begin(), challenges_.end(), [&](const Challenge& c) {
    // The word must match too, so a challenge requested by one route cannot be verified through
    // the other. A used challenge is skipped and so reads as unknown.
    return c.id == body.at("challenge_id") && c.word == word && !c.used;
  });
  if (challenge == challenges_.end()) return refusal(400, "OTP_WRONG", "Unknown challenge");
  // Expiry is tested before the code, so a correct code that comes late still gets OTP_EXPIRED.
  // The end is exclusive: with a lifetime of 0 seconds a challenge has expired by the time it is
  // verified.
  if (challenge->expired || Clock::now() >= challenge->expiresAt) return refusal(400, "OTP_EXPIRED", "Code expired");
  if (challenge->code != body.at("code")) return refusal(400, "OTP_WRONG", "Wrong code");
  challenge->used = true;

  const json& login = challenge->login;
  // The prefixes keep the kinds of login apart: id 42 becomes "telegram:42" and username "42"
  // becomes "telegram:@42". Signing in by id and by username therefore leads to two accounts.
  const std::string key = login.contains("email")         ? "email:" + login.at("email").get<std::string>()
                          : login.contains("telegram_id") ? "telegram:" + login.at("telegram_id").dump()
                                                          : "telegram:@" + login.at("username").get<std::string>();
  // A returning login finds its account and keeps its id; the fields are filled in only for a
  // newly added entry.
  auto [entry, added] = accounts_.try_emplace(key);
  Account& account = entry->second;
  if (added) {
    account.id = nextAccountId_++;
    account.email = login.contains("email") ? login.at("email") : json(nullptr);
    account.hasTelegram = !login.contains("email");
  }
  Device& known = devices_[device.at("install_id").get<std::string>()];
  // Id 0 marks an entry the lookup has just created. The same install_id keeps its device id
  // across sign-ins while generation goes up: the first gives 1, the second 2.
  if (known.id == 0) known.id = nextDeviceId_++;
  ++known.generation;
  lastDevice_ = device;

  Session session;
  session.accountKey = key;
  session.deviceId = known.id;
  session.deviceGeneration = known.generation;
  // Needs the account entry made above, since issueTokens() looks it up by the session's key. It
  // must also come before push_back, which stores a copy of the session.
  issueTokens(session);
  sessions_.push_back(session);
  return {200, json{{"access_token", session.access},
                    {"refresh_token", session.refresh},
                    {"expires_in", 900},
                    {"account",
                     {{"id", account.id},
                      {"email", account.email},
                      {"email_verified", account.email.is_string()},
                      {"locale", "en"},
                      {"has_telegram", account.hasTelegram}}},
                    {"device", {{"id", known.id}, {"platform", device.at("platform")}, {"name", device.at("name")}}}}
                   .dump()};
}

// Exchanges a refresh token for a new pair within the same session, so its place in sessions_, its
// device and its device generation stay as they were. A body without a text token is invalid and
// is not counted as a refused refresh.
SignIn::Reply SignIn::refresh(const json& body) {
  if (!isText(body, "refresh_token")) return invalid("refresh_token must be a text");
  auto session = std::find_if(sessions_.begin(), sessions_.end(),
                              [&](const Session& s) { return s.refresh == body.at("refresh_token"); });
  if (session == sessions_.end()) {
    ++refreshRefused_;
    return unauthorized("REFRESH_INVALID", "Refresh token rejected");
  }
  ++refreshAccepted_;
  issueTokens(*session);  // the old pair stops working
  return {200,
          json{{"access_token", session->access}, {"refresh_token", session->refresh}, {"expires_in", 900}}.dump()};
}

SignIn::Reply SignIn::logout(const json& headers) {
  // Counted before the token is checked, so the state shows that a logout arrived even when it was
  // answered with 401.
  ++logouts_;
  Session* session = sessionByAccess(headers);  // an expired access token still names its session
  if (session == nullptr) return unauthorized("TOKEN_INVALID", "Access token rejected");
  // Subtracting data() turns the pointer into an index, from which erase() gets its iterator. The
  // pointer must not be used after this.
  sessions_.erase(sessions_.begin() + (session - sessions_.data()));
  return {204, ""};
}

SignIn::Reply SignIn::account(const std::string& method, const json& headers) {
  if (method != "GET" && method != "DELETE") return refusal(405, "METHOD_NOT_ALLOWED", "Method not allowed");
  Session* session = sessionByAccess(headers);
  if (session == nullptr) return unauthorized("TOKEN_INVALID", "Access token rejected");
  if (session->accessStale) return unauthorized("TOKEN_EXPIRED", "Access token expired");
  // A copy, because the deletion below destroys the session that owns this string while the key is
  // still being compared.
  const std::string key = session->accountKey;
  if (method == "DELETE") {
    accounts_.erase(key);
    // Ends the account's sessions on all devices. This keeps the rule that an open session's
    // account exists, on which the accounts_.at() calls rely. A later sign-in with the same login
    // creates an account with a new id.
    std::erase_if(sessions_, [&](const Session& s) { return s.accountKey == key; });
    return {204, ""};
  }
  const Account& account = accounts_.at(key);
  return {200, json{{"id", account.id},
                    {"email", account.email},
                    {"email_verified", account.email.is_string()},
                    {"locale", "en"},
                    {"has_telegram", account.hasTelegram},
                    {"subscription", subscription_}}
                   .dump()};
}

// Replaces both tokens of the given session and clears its stale mark. The account must exist
// already, or at() throws.
void SignIn::issueTokens(Session& session) const {
  // The fresh nonce makes each pair differ from the one before it, even when the other claims are
  // the same. Both tokens of a pair share it.
  const json nonce = base64url(randomBytes(12));
  session.access = token({{"sub", std::to_string(accounts_.at(session.accountKey).id)},
                          {"device_id", session.deviceId},
                          {"device_generation", session.deviceGeneration},
                          {"jti", nonce}});
  session.refresh = token({{"sub", std::to_string(accounts_.at(session.accountKey).id)}, {"jti", nonce}});
  session.accessStale = false;
}

// Answers the assistant and notification routes. The photo limit and the guest routes come first
// because they need no session; the others do. nullopt hands the path back to handle().
std::optional<SignIn::Reply> SignIn::assistantReply(const std::string& method, const std::string& path,
                                                    const json& headers, const std::string& body) {
  static const std::string kReply = "This is the demo service: its assistant answers every message with this text.";
  if (path == "/v1/chat/auto/photo" && method == "GET") return Reply{200, json{{"max_bytes", 5242880}}.dump()};
  if ((path == "/v1/chat/auto/guest" || path == "/v1/chat/auto/guest/photo") && method == "POST") {
    return Reply{200, json{{"reply", kReply}}.dump()};
  }
  const bool notices = path.rfind("/v1/notifications", 0) == 0;
  const bool chat = path == "/v1/chat/history" || path == "/v1/chat/message" || path == "/v1/chat/auto/message" ||
                    path == "/v1/chat/auto/photo" || path == "/v1/chat/reset";
  if (!notices && !chat) return std::nullopt;
  Session* session = sessionByAccess(headers);
  if (session == nullptr) return unauthorized("TOKEN_INVALID", "Access token rejected");
  if (session->accessStale) return unauthorized("TOKEN_EXPIRED", "Access token expired");
  json& conversation = conversations_[session->accountKey];
  // A conversation seen for the first time is null; making it an array lets history answer []
  // instead of null.
  if (!conversation.is_array()) conversation = json::array();

  if (path == "/v1/notifications" && method == "GET")
    return Reply{200, json{{"items", json::array()}, {"cursor", 0}}.dump()};
  if (path == "/v1/notifications/ack" && method == "POST") return Reply{204, ""};
  if (path == "/v1/notifications/prefs" && (method == "GET" || method == "PUT")) {
    if (method == "PUT") {
      const json request = json::parse(body, nullptr, false);
      if (request.is_object() && request.contains("prefs") && request["prefs"].is_object()) {
        for (const auto& [name, on] : request["prefs"].items()) {
          // Merges instead of replacing: names not sent keep their value, and non-boolean values
          // are skipped. A body that does not parse changes nothing and still gets the current
          // preferences, which are shared by all accounts.
          if (on.is_boolean()) noticePrefs_[name] = on;
        }
      }
    }
    return Reply{200, json{{"prefs", noticePrefs_}}.dump()};
  }
  if (path == "/v1/chat/history" && method == "GET") return Reply{200, json{{"messages", conversation}}.dump()};
  if (path == "/v1/chat/reset" && method == "POST") {
    conversation = json::array();
    return Reply{204, ""};
  }
  if (method != "POST") return refusal(405, "METHOD_NOT_ALLOWED", "Method not allowed");
  const json request = json::parse(body, nullptr, false);
  if (!request.is_object() || !isText(request, "content")) return invalid("content must be a text");
  const std::string now = QDateTime::currentDateTimeUtc().toString(Qt::ISODate).toStdString();
  // Ids follow the list's length, and both messages are built before either is stored: an empty
  // conversation gives 1 and 2, the next exchange 3 and 4. After a reset they start at 1 again.
  const json user{{"id", conversation.size() + 1},
                  {"role", "user"},
                  {"content", request["content"]},
                  {"has_photo", request.contains("image_jpeg")},
                  {"created_at", now}};
  const json assistant{{"id", conversation.size() + 2},
                       {"role", "assistant"},
                       {"content", kReply},
                       {"has_photo", false},
                       {"created_at", now}};
  conversation.push_back(user);
  conversation.push_back(assistant);
  // Every reply offers the help page, as the service's assistant offers
  // links with its answers.
  const json actions = json::array(
      {json{{"type", "open_url"}, {"label", "Open the help page"}, {"value", "https://help.kalo-brio.invalid/start"}}});
  return Reply{
      200,
      json{{"session_id", 1}, {"user_message", user}, {"assistant_message", assistant}, {"actions", actions}}.dump()};
}

// Requires a live session for all paths under the support prefix, even those it then declines. The
// chat is keyed by account id, so it is shared by the account's sessions and starts empty for an
// account created anew.
std::optional<SignIn::Reply> SignIn::supportReply(const std::string& method, const std::string& path,
                                                  const json& headers, const std::string& body,
                                                  const std::string& query) {
  Session* session = sessionByAccess(headers);
  if (session == nullptr) return unauthorized("TOKEN_INVALID", "Access token rejected");
  if (session->accessStale) return unauthorized("TOKEN_EXPIRED", "Access token expired");
  const long long accountId = accounts_.at(session->accountKey).id;
  SupportChat& chat = support_[accountId];
  json& messages = chat.messages;
  if (path == "/v1/chat/support/unread" && method == "GET") {
    long long unread = 0;
    // The operator test must come first: the user's own messages have no "read" member, and
    // reading a missing key of a const json is not allowed. Each true result adds 1.
    for (const json& m : messages) unread += m["operator"] == true && m["read"] != true;
    return Reply{200, json{{"unread", unread}}.dump()};
  }
  if (path == "/v1/chat/support/read" && method == "POST") {
    const json request = json::parse(body, nullptr, false);
    if (!request.is_object() || !request.contains("ids") || !request["ids"].is_array())
      return invalid("ids must be a list");
    for (const json& id : request["ids"]) {
      for (json& m : messages) {
        // Unknown ids and ids of the user's own messages are passed over, and marking a message
        // twice is harmless, so a repeated call gets the same answer.
        if (m["id"] == id && m["operator"] == true) m["read"] = true;
      }
    }
    return Reply{200, json{{"ok", true}}.dump()};
  }
  if (path != "/v1/chat/support") return std::nullopt;
  if (method == "GET") {
    // The newest page before `before` (the newest of all without it), in
    // no particular order, and whether older ones exist.
    long long before = std::numeric_limits<long long>::max();
    const std::string key = "before=";
    if (const std::size_t at = query.find(key); at != std::string::npos) {
      try {
        // stoll throws both for text without leading digits, such as an empty value, and for a
        // number out of range; either one becomes a 422.
        before = std::stoll(query.substr(at + key.size()));
      } catch (const std::exception&) {
        return invalid("before must be an integer");
      }
    }
    json page = json::array();
    std::size_t older = 0;
    // Walks from the newest message back, fills the page, then only counts. With ids 1 to 5,
    // before=4 and a page size of 2, the page gets 3 and 2, and message 1 makes "more" true.
    for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
      if ((*it)["id"].get<long long>() >= before) continue;
      if (page.size() < kSupportPage) {
        page.push_back(*it);
      } else {
        ++older;
      }
    }
    return Reply{200, json{{"messages", page}, {"more", older > 0}}.dump()};
  }
  if (method != "POST") return refusal(405, "METHOD_NOT_ALLOWED", "Method not allowed");
  const json request = json::parse(body, nullptr, false);
  if (!request.is_object() || !isText(request, "content") || !isText(request, "request_id"))
    return invalid("content and request_id must be texts");
  const std::string requestId = request["request_id"].get<std::string>();
  // A repeat of a request id is the same message.
  if (const auto known = chat.requests.find(requestId); known != chat.requests.end()) {
    for (const json& m : messages) {
      // Returns the message as first stored, without adding another or triggering a second
      // automatic reply, so a client can resend after a lost answer.
      if (m["id"] == known->second) return Reply{200, m.dump()};
    }
  }
  // The id counter is shared by all support chats and by staff messages, so ids within a chat rise
  // but may have gaps.
  const json stored{{"id", nextSupportId_++},
                    {"operator", false},
                    {"content", request["content"]},
                    {"request_id", requestId},
                    {"created_at", QDateTime::currentDateTimeUtc().toString(Qt::ISODate).toStdString()}};
  messages.push_back(stored);
  chat.requests[requestId] = stored["id"].get<long long>();
  // Comes after the user's message is stored, so the reply has the higher id and sorts as newer.
  // The answer below still holds only the user's message; the reply is seen by fetching the chat.
  if (supportAutoReply_) staffReply("Thank you, the demo's support has your message.", accountId);
  return Reply{200, stored.dump()};
}

// Adds an unread operator message to an account's support chat. Without an account it picks that
// of the newest open session, and throws std::logic_error if there is none; a given id is used
// without checking that such an account exists.
json SignIn::staffReply(const std::string& content, std::optional<long long> account) {
  if (!account) {
    if (sessions_.empty()) throw std::logic_error("no session is open");
    account = accounts_.at(sessions_.back().accountKey).id;
  }
  const json message{{"id", nextSupportId_++},
                     {"operator", true},
                     {"read", false},
                     {"content", content},
                     {"created_at", QDateTime::currentDateTimeUtc().toString(Qt::ISODate).toStdString()}};
  support_[*account].messages.push_back(message);
  return message;
}

// Finds the session whose current access token is in the Authorization header, or returns nullptr.
// Stale sessions are returned too, so callers that need a live token must test accessStale
// themselves. The pointer holds only until sessions_ changes.
SignIn::Session* SignIn::sessionByAccess(const json& headers) {
  const std::optional<std::string> authorization = header(headers, "Authorization");
  const std::string prefix = "Bearer ";
  if (!authorization || authorization->rfind(prefix, 0) != 0) return nullptr;
  const std::string access = authorization->substr(prefix.size());
  for (Session& s : sessions_) {
    if (s.access == access) return &s;
  }
  return nullptr;
}

// Builds a snapshot of copies, including the codes and the tokens of the newest open session, so a
// whole sign-in can be driven from it. With no session open both tokens are null.
json SignIn::state() const {
  json challenges = json::array();
  for (const Challenge& c : challenges_) {
    challenges.push_back({{"challenge_id", c.id},
                          {"method", c.word},
                          {"login", c.login},
                          {"code", c.code},
                          {"expired", c.expired || Clock::now() >= c.expiresAt},
                          {"used", c.used}});
  }
  json accounts = json::array();
  for (const auto& [key, a] : accounts_) {
    accounts.push_back({{"id", a.id}, {"email", a.email}, {"has_telegram", a.hasTelegram}});
  }
  json support = json::object();
  // JSON object names are texts, so the numeric account id is converted.
  for (const auto& [account, chat] : support_) support[std::to_string(account)] = chat.messages;
  const bool open = !sessions_.empty();
  return {{"challenges", challenges},
          {"support", support},
          {"accessToken", open ? json(sessions_.back().access) : json(nullptr)},
          {"refreshToken", open ? json(sessions_.back().refresh) : json(nullptr)},
          {"sessions", sessions_.size()},
          {"accounts", accounts},
          {"device", lastDevice_},
          {"capabilities", lastCapabilities_},
          {"logoutReceived", logouts_ > 0},
          {"logoutCount", logouts_},
          {"refreshCount", refreshAccepted_},
          {"refreshRefusedCount", refreshRefused_}};
}

// Ages only the newest session's access token: calls with it get TOKEN_EXPIRED until a refresh
// clears the mark, while logout still accepts it.
void SignIn::staleAccess() {
  if (sessions_.empty()) throw std::logic_error("no open session");
  sessions_.back().accessStale = true;
}

void SignIn::expireChallenges() {
  // Affects only the challenges that exist now; one requested later starts with its full lifetime.
  for (Challenge& c : challenges_) c.expired = true;
}

}  // namespace kalo::standin
