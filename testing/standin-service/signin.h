#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace kalo::standin {

// The service's sign-in and account endpoints, served with state: code
// requests make challenges, a verified code opens a session with a token
// pair, refresh rotates the pair, logout and account deletion end sessions.
class SignIn {
 public:
  struct Reply {
    int status = 200;
    std::string body;  // JSON, or empty
  };

  // Throws std::invalid_argument for an unknown option or a mistyped value.
  explicit SignIn(const nlohmann::json& options);

  // The answer for a request, or nothing when the path is not one of these
  // endpoints. `headers` as recorded: [[NAME, VALUE]…].
  std::optional<Reply> handle(const std::string& method, const std::string& path, const nlohmann::json& headers,
                              const std::string& body, const std::string& query = {});

  nlohmann::json state() const;
  // Throws std::logic_error when no session is open.
  void staleAccess();
  void expireChallenges();
  // A support staff message for `account` (the newest session's without
  // one), unread; throws std::logic_error without such an account.
  nlohmann::json staffReply(const std::string& content, std::optional<long long> account);

 private:
  using Clock = std::chrono::steady_clock;
  struct Challenge {
    std::string id;
    std::string word;      // "tolva" or "telegram"
    nlohmann::json login;  // {"email": …}, {"telegram_id": …} or {"username": …}
    std::string code;
    Clock::time_point expiresAt;
    bool expired = false;  // expired by command
    bool used = false;
  };
  struct Account {
    long long id = 0;
    nlohmann::json email;  // text or null
    bool hasTelegram = false;
  };
  struct Session {
    std::string accountKey;
    long long deviceId = 0;
    long long deviceGeneration = 0;
    std::string access;
    std::string refresh;
    bool accessStale = false;
  };
  struct Device {
    long long id = 0;
    long long generation = 0;
  };

  Reply requestCode(const std::string& word, const nlohmann::json& body);
  Reply verify(const std::string& word, const nlohmann::json& body, const nlohmann::json& headers);
  Reply refresh(const nlohmann::json& body);
  Reply logout(const nlohmann::json& headers);
  Reply account(const std::string& method, const nlohmann::json& headers);
  void issueTokens(Session& session) const;
  // The notice and chat endpoints of the demo: no notices, every switch on,
  // and a fixed assistant reply.
  std::optional<Reply> assistantReply(const std::string& method, const std::string& path, const nlohmann::json& headers,
                                      const std::string& body);
  // The support chat of the signed-in account.
  std::optional<Reply> supportReply(const std::string& method, const std::string& path, const nlohmann::json& headers,
                                    const std::string& body, const std::string& query);
  // The open session whose access token the Authorization header carries.
  Session* sessionByAccess(const nlohmann::json& headers);

  int emailCodeLength_ = 6;
  int challengeLifetimeSeconds_ = 600;
  std::map<std::string, std::string> fixedCodes_;  // login -> the code every challenge for it gets
  bool assistant_ = false;
  std::map<std::string, nlohmann::json> conversations_;  // by account key
  struct SupportChat {
    nlohmann::json messages = nlohmann::json::array();  // oldest first
    std::map<std::string, long long> requests;          // request id -> message id
  };
  std::map<long long, SupportChat> support_;  // by account id
  long long nextSupportId_ = 1;
  bool supportAutoReply_ = false;
  static constexpr std::size_t kSupportPage = 20;
  nlohmann::json noticePrefs_ = {{"expiry", true}, {"broadcast", true}, {"update", true}, {"assistant", true}};
  nlohmann::json subscription_;

  std::vector<Challenge> challenges_;
  std::map<std::string, Account> accounts_;  // by login, e.g. "email:a@b.c"
  long long nextAccountId_ = 1001;
  std::map<std::string, Device> devices_;  // by install id
  long long nextDeviceId_ = 1;
  std::vector<Session> sessions_;  // open sessions, oldest first
  nlohmann::json lastDevice_;
  nlohmann::json lastCapabilities_;
  int refreshAccepted_ = 0;
  int refreshRefused_ = 0;
  int logouts_ = 0;
};

}  // namespace kalo::standin
