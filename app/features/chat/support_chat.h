#pragma once

// The signed-in user's written conversation with the service's support
// staff: its page on the app's page stack (never two for one account), the
// page's state, and the requests of the support endpoints.

#include "app/core/api/api_request.h"
#include "app/core/i18n/app_lang.h"
#include "app/core/i18n/texts_model.h"
#include "app/core/json/json_values.h"
#include "app/core/model/auth_state.h"
#include "app/core/provider/provider_container.h"
#include "app/features/chat/keyed_rows.h"

#include <QtQml/qqmlregistration.h>
#include <QCoroTask>
#include <QPointer>
#include <QQuickItem>
#include <QRectF>
#include <QString>
#include <QVariantList>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>

namespace kalo::app {

class ApiClient;
class PageRoute;
class PageStack;
class WindowLifecycle;
class AppClock;

inline constexpr int kSupportInputLimit = 3000;

// The support requests' options for `session`: its bearer token, and its
// account for the client's token repair.
ApiRequest supportAuth(const AuthAuthenticated& session);
// GET the unread count: the answer's integer `unread`; throws for any other
// status or shape, and for a failed transfer.
QCoro::Task<int> fetchSupportUnread(ApiClient& client, AuthAuthenticated session);

struct SupportChatOptions {
  AppClock* clock = nullptr;             // the app's by default
  WindowLifecycle* lifecycle = nullptr;  // the app's by default
  // A request id: a random UUID version 4 by default.
  std::function<QString()> requestId;
};

// What the support page shows and does for one account.
// (The base is named in full so that the QML type information knows it.)
class SupportChatState : public kalo::app::TextsModel {
  Q_OBJECT
  QML_ELEMENT
  QML_UNCREATABLE("opened by the support chat")
  // Whether the page's account is the one signed in; else the page is empty.
  Q_PROPERTY(bool shown READ shown NOTIFY changed)
  // Newest first: key (the id), staff, content.
  Q_PROPERTY(kalo::app::KeyedRows* rows READ rowModel CONSTANT)
  Q_PROPERTY(bool more READ more NOTIFY changed)
  Q_PROPERTY(bool loading READ loading NOTIFY changed)
  Q_PROPERTY(bool sending READ sending NOTIFY changed)
  Q_PROPERTY(QString error READ errorText NOTIFY changed)
  Q_PROPERTY(QString input READ input NOTIFY inputChanged)
  Q_PROPERTY(QString supportEmail READ supportEmail CONSTANT)
  Q_PROPERTY(int inputLimit READ inputLimit CONSTANT)
  Q_PROPERTY(QString title READ title NOTIFY textsChanged)
  Q_PROPERTY(QString youLabel READ youLabel NOTIFY textsChanged)
  Q_PROPERTY(QString olderLabel READ olderLabel NOTIFY textsChanged)
  Q_PROPERTY(QString hint READ hint NOTIFY textsChanged)
  Q_PROPERTY(QString sendLabel READ sendLabel NOTIFY textsChanged)

 public:
  static constexpr std::chrono::seconds kPollEvery{8};

  using Options = SupportChatOptions;
  SupportChatState(ProviderContainer& providers, std::int64_t accountId, Options options = {});
  ~SupportChatState() override;

  // The page is on its stack as `route`: polling, the lifecycle and the
  // first load start.
  void start(PageRoute* route);

  // The operations; each starts nothing while one of its kind runs.
  QCoro::Task<> load(bool older = false);
  QCoro::Task<> markVisible();
  QCoro::Task<> send();
  Q_INVOKABLE void loadOlder();
  Q_INVOKABLE void sendInput();
  // The input after an edit: at most 3000 UTF-16 units, and no edit while a
  // send runs. Gives what the field holds afterwards.
  Q_INVOKABLE QString editInput(const QString& text);
  // Where the list area and the rows laid out now are on screen; every
  // report is followed by a mark-read check. `rows` holds maps of the row's
  // key, x, y, width and height.
  Q_INVOKABLE void reportGeometry(QRectF list, const QVariantList& rows);
  void reportGeometry(std::optional<QRectF> list, std::map<std::int64_t, QRectF> rows);

  std::int64_t accountId() const { return accountId_; }
  bool shown() const { return session().has_value(); }
  KeyedRows* rowModel() { return &rows_; }
  const std::map<std::int64_t, Json>& messages() const { return messages_; }
  const std::set<std::int64_t>& marked() const { return marked_; }
  bool more() const { return more_; }
  bool loading() const { return loading_; }
  bool sending() const { return sending_; }
  bool visible() const { return visible_; }
  const QString& input() const { return input_; }
  void setInput(const QString& text);
  std::optional<QString> requestId() const { return requestId_; }
  QString errorText() const { return error_ ? error_() : QString(); }
  QString supportEmail() const;
  int inputLimit() const { return kSupportInputLimit; }

  QString title() const;
  QString youLabel() const;
  QString olderLabel() const;
  QString hint() const;
  QString sendLabel() const;

 signals:
  void changed();
  void inputChanged();
  // The view is to report its geometry now (a load has been drawn).
  void measureWanted();
  // The list is to jump to its newest end.
  void jumpToNewest();

 private:
  std::optional<AuthAuthenticated> session() const;
  bool mounted() const;
  bool onTop() const;
  void scheduleTick();
  void lifecycleChanged();
  void refreshRows();
  QCoro::Task<ApiResponse> request(AuthAuthenticated session, ApiRequest request);

  ProviderContainer& providers_;
  std::int64_t accountId_;
  AppClock& clock_;
  WindowLifecycle& lifecycle_;
  std::function<QString()> newRequestId_;
  QPointer<PageRoute> route_;
  KeyedRows rows_;
  std::map<std::int64_t, Json> messages_;
  std::set<std::int64_t> marked_;
  std::optional<QRectF> listRect_;
  std::map<std::int64_t, QRectF> rowRects_;
  bool more_ = false;
  bool loading_ = false;
  bool sending_ = false;
  bool marking_ = false;
  bool visible_ = true;
  bool closed_ = false;
  Wording error_ = nullptr;
  QString input_;
  std::optional<QString> lastText_;
  std::optional<QString> requestId_;
};

// The support chat's page.
class SupportChat {
 public:
  // Shows the conversation of `accountId` on the page stack of `context`'s
  // window, never two pages for the same account there: a page already
  // shown is brought to the top, closing the pages above it. Ends when the
  // page it showed is closed; at once without a page stack.
  static QCoro::Task<> open(QQuickItem* context, std::int64_t accountId);
  // The same on `stack`, whose container the page reads.
  static QCoro::Task<> openOn(PageStack& stack, std::int64_t accountId);

  // How `open` shows the page.
  using Opener = std::function<QCoro::Task<>(QQuickItem* context, std::int64_t accountId)>;
  // Makes `opener` the one `open` goes through and returns the one before;
  // an empty one stands for the app's own. For tests, which put the old
  // one back.
  static Opener setOpener(Opener opener);
};

}  // namespace kalo::app
