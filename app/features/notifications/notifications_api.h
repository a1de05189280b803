#pragma once

#include "app/core/model/auth_state.h"
#include "app/core/provider/provider_container.h"

#include <QCoroTask>
#include <QString>
#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kalo::app {

class ApiClient;

// One service notice.
struct AppNotice {
  std::int64_t id = 0;
  QString kind;  // "update" is shown in its own way
  QString title;
  QString body;
  std::optional<QString> action;
  std::optional<QString> url;  // an https address only
  std::optional<QString> version;

  // The notice of an `items` element, or none when it breaks a rule: `id`
  // an integer above 0, `kind` a text, `title` a non-empty text, `body` a
  // text. Empty `action` and `version` and a `url` that is not https read
  // as none, the notice staying.
  static std::optional<AppNotice> fromJson(const nlohmann::json& value);
  bool operator==(const AppNotice&) const = default;
};

struct NoticeBatch {
  std::vector<AppNotice> notices;  // in the answer's order
  std::int64_t cursor = 0;
  bool operator==(const NoticeBatch&) const = default;
};

// Notice switches by name, in their order.
using NoticeSwitches = std::vector<std::pair<QString, bool>>;

// The user's notice switches as the service keeps them.
struct NoticePrefs {
  // "expiry", "broadcast", "update", "assistant" always; "support" only
  // when the service named it.
  NoticeSwitches switches;

  // Every switch is on unless the answer's `prefs` sets it to false.
  static NoticePrefs fromJson(const nlohmann::json& body);
  // The assistant's switch; on when absent.
  bool on() const;
  bool operator==(const NoticePrefs&) const = default;
};

// The notice switch names in their order.
inline const char* const kNoticeSwitches[] = {"expiry", "broadcast", "update", "assistant", "support"};

// An answer outside 2xx; status 0 when it carried none.
class NotificationsApiException : public std::exception {
 public:
  explicit NotificationsApiException(int status);
  int status() const { return status_; }
  // "NotificationsApiException(<status>)".
  const std::string& toString() const { return text_; }
  const char* what() const noexcept override { return text_.c_str(); }

 private:
  int status_;
  std::string text_;
};

// The service's notices, their acknowledgements and the notice switches,
// for the signed-in session. Transport failures reach the caller as the API
// client's errors.
class NotificationsApi {
 public:
  explicit NotificationsApi(ApiClient& client) : client_(client) {}
  virtual ~NotificationsApi() = default;
  NotificationsApi(const NotificationsApi&) = delete;
  NotificationsApi& operator=(const NotificationsApi&) = delete;

  // GET /notifications?after=<cursor>&app_version=<version>; `after` only
  // with a cursor. `appVersion` is the version, "+" and the build.
  virtual QCoro::Task<NoticeBatch> fetch(AuthAuthenticated session, std::optional<std::int64_t> cursor,
                                         QString appVersion);
  // POST /notifications/ack with the first 50 ids; nothing for none.
  virtual QCoro::Task<> ack(AuthAuthenticated session, std::vector<std::int64_t> ids);
  virtual QCoro::Task<NoticePrefs> prefs(AuthAuthenticated session);
  // PUT /notifications/prefs with the members given.
  virtual QCoro::Task<NoticePrefs> savePrefs(AuthAuthenticated session,
                                             std::optional<NoticeSwitches> enabled = std::nullopt,
                                             std::optional<QString> permission = std::nullopt);

 private:
  ApiClient& client_;
};

extern const Provider<NotificationsApi> notificationsApiProvider;

}  // namespace kalo::app
