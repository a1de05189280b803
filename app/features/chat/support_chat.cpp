#include "app/features/chat/support_chat.h"

#include "app/core/api/app_api_client.h"
#include "app/core/api/endpoints.h"
#include "app/core/async/detached.h"
#include "app/core/auth/auth_session.h"
#include "app/core/model/input_edit.h"
#include "app/core/time/app_clock.h"
#include "app/core/window_lifecycle.h"
#include "app/features/auth/notifier/auth_notifier.h"
#include "app/features/chat/support_unread.h"
#include "app/features/common/page_stack.h"
#include "common/service_hosts.h"

#include <QLoggingCategory>
#include <QUuid>

#include <exception>
#include <utility>
#include <variant>

namespace kalo::app {
namespace {

Q_LOGGING_CATEGORY(lcSupport, "kalo.chat.support")

QString loadFailed() {
  return tr(QStringLiteral("Не удалось загрузить переписку"), QStringLiteral("Could not load messages"),
            QStringLiteral("无法加载消息"));
}

QString sendFailed() {
  return tr(QStringLiteral("Не удалось отправить. Попробуйте ещё раз."), QStringLiteral("Could not send. Try again."),
            QStringLiteral("发送失败，请重试。"));
}

// A JSON integer that fits in 64 bits (1.0 is not one).
std::optional<std::int64_t> integerOf(const Json& object, const char* name) {
  if (!object.is_object()) return std::nullopt;
  const auto found = object.find(name);
  if (found == object.end() || !found->is_number_integer()) return std::nullopt;
  if (found->is_number_unsigned() && found->get<std::uint64_t>() > std::uint64_t(INT64_MAX)) return std::nullopt;
  return found->get<std::int64_t>();
}

bool isTrue(const Json& object, const char* name) {
  const auto found = object.find(name);
  return found != object.end() && found->is_boolean() && found->get<bool>();
}

// The object of a 200 answer, or none.
std::optional<Json> answerObject(const ApiResponse& response) {
  if (response.status != 200) return std::nullopt;
  std::optional<Json> body = decodeJson(response.body.toStdString());
  if (!body || !body->is_object()) return std::nullopt;
  return body;
}

ApiRequest withJson(ApiRequest request, const Json& body) {
  request.setHeader("Content-Type", "application/json");
  request.body = QByteArray::fromStdString(body.dump());
  return request;
}

QString newUuid() { return QUuid::createUuid().toString(QUuid::WithoutBraces); }

// The page open for each page stack and account.
struct OpenRoute {
  QPointer<PageStack> stack;
  QPointer<PageRoute> route;
  const void* identity = nullptr;
};
std::map<std::pair<const void*, std::int64_t>, OpenRoute>& openRoutes() {
  static std::map<std::pair<const void*, std::int64_t>, OpenRoute> routes;
  return routes;
}

SupportChat::Opener& installedOpener() {
  static SupportChat::Opener opener;
  return opener;
}

}  // namespace

ApiRequest supportAuth(const AuthAuthenticated& session) {
  ApiRequest request;
  request.setHeader("Authorization", "Bearer " + session.accessToken().toStdString());
  request.extras.accountId = session.account().id;
  return request;
}

QCoro::Task<int> fetchSupportUnread(ApiClient& client, AuthAuthenticated session) {
  ApiRequest request = supportAuth(session);
  request.url = QUrl(QString::fromLatin1(endpoints::kChatSupportUnread));
  const ApiResponse response = co_await client.send(std::move(request));
  const std::optional<Json> answer = answerObject(response);
  const std::optional<std::int64_t> unread = answer ? integerOf(*answer, "unread") : std::nullopt;
  if (!unread || *unread < 0 || *unread > INT32_MAX) {
    throw std::runtime_error("the unread count came as status " + std::to_string(response.status) + " without a count");
  }
  co_return static_cast<int>(*unread);
}

SupportChatState::SupportChatState(ProviderContainer& providers, std::int64_t accountId, Options options)
    : TextsModel(providers),
      providers_(providers),
      accountId_(accountId),
      clock_(options.clock ? *options.clock : AppClock::instance()),
      lifecycle_(options.lifecycle ? *options.lifecycle : WindowLifecycle::instance()),
      newRequestId_(options.requestId ? std::move(options.requestId) : std::function<QString()>(newUuid)),
      rows_({"key", "staff", "content"}) {
  visible_ = lifecycle_.resumed();
  // A change of session shows or empties the page.
  providers_.listen(authNotifierProvider, this, [this] { emit changed(); });
  // The error is kept as its wording: a new language words it anew.
  connect(this, &TextsModel::textsChanged, this, &SupportChatState::changed);
}

SupportChatState::~SupportChatState() = default;

void SupportChatState::start(PageRoute* route) {
  route_ = route;
  connect(route, &PageRoute::removed, this, [this] { closed_ = true; });
  connect(&lifecycle_, &WindowLifecycle::changed, this, [this] { lifecycleChanged(); });
  scheduleTick();
  runDetached("Loading the support chat", [self = QPointer<SupportChatState>(this)]() -> QCoro::Task<> {
    if (self) co_await self->load();
  });
}

std::optional<AuthAuthenticated> SupportChatState::session() const {
  try {
    const AuthState& state = readAuthSession(providers_).state();
    const auto* signedIn = std::get_if<AuthAuthenticated>(&state);
    if (signedIn != nullptr && signedIn->account().id == accountId_) return *signedIn;
  } catch (const std::exception& e) {
    qCWarning(lcSupport) << "the session could not be read:" << e.what();
  }
  return std::nullopt;
}

bool SupportChatState::mounted() const { return !closed_ && route_ && route_->active(); }

bool SupportChatState::onTop() const { return mounted() && route_->stack() && route_->stack()->isCurrent(route_); }

void SupportChatState::scheduleTick() {
  clock_.singleShot(kPollEvery, this, [this] {
    if (!mounted()) return;
    if (visible_ && onTop()) {
      runDetached("Polling the support chat", [self = QPointer<SupportChatState>(this)]() -> QCoro::Task<> {
        if (self) co_await self->load();
      });
    }
    scheduleTick();
  });
}

void SupportChatState::lifecycleChanged() {
  if (!mounted()) return;
  const bool resumed = lifecycle_.resumed();
  const bool returned = resumed && !visible_;
  visible_ = resumed;
  if (!returned) return;
  runDetached("Loading the support chat", [self = QPointer<SupportChatState>(this)]() -> QCoro::Task<> {
    if (self) co_await self->load();
  });
}

QCoro::Task<ApiResponse> SupportChatState::request(AuthAuthenticated session, ApiRequest request) {
  ApiRequest signedIn = supportAuth(session);
  request.headers.insert(request.headers.end(), signedIn.headers.begin(), signedIn.headers.end());
  request.extras.accountId = signedIn.extras.accountId;
  ApiClient& client = providers_.read(appApiClientProvider);
  co_return co_await client.send(std::move(request));
}

QCoro::Task<> SupportChatState::load(bool older) {
  const std::optional<AuthAuthenticated> signedIn = session();
  if (!signedIn || loading_) co_return;
  const QPointer<SupportChatState> self(this);
  loading_ = true;
  emit changed();
  ApiRequest asking;
  QString path = QString::fromLatin1(endpoints::kChatSupport);
  if (older && !messages_.empty()) path += QStringLiteral("?before=%1").arg(messages_.begin()->first);
  asking.url = QUrl(path);
  std::optional<Json> answer;
  try {
    QCoro::Task<ApiResponse> fetching = request(*signedIn, std::move(asking));
    answer = answerObject(co_await std::move(fetching));
    if (answer && !(answer->contains("messages") && (*answer)["messages"].is_array())) answer.reset();
    if (!answer) qCWarning(lcSupport) << "the support messages came in no known shape";
  } catch (const std::exception& e) {
    qCWarning(lcSupport) << "the support messages could not be loaded:" << e.what();
  }
  if (!self) co_return;
  if (mounted() && session()) {
    if (answer) {
      const bool wasEmpty = messages_.empty();
      for (const Json& message : (*answer)["messages"]) {
        // A message without an integer id cannot be placed or marked.
        if (const std::optional<std::int64_t> id = integerOf(message, "id")) messages_[*id] = message;
      }
      if (older || wasEmpty) more_ = isTrue(*answer, "more");
      error_ = nullptr;
      refreshRows();
      lifecycle_.afterNextFrame(this, [this] {
        if (!mounted()) return;
        emit measureWanted();
        runDetached("Marking support messages read", [self = QPointer<SupportChatState>(this)]() -> QCoro::Task<> {
          if (self) co_await self->markVisible();
        });
      });
    } else {
      error_ = loadFailed;
    }
  }
  loading_ = false;
  emit changed();
}

void SupportChatState::reportGeometry(std::optional<QRectF> list, std::map<std::int64_t, QRectF> rows) {
  listRect_ = list;
  rowRects_ = std::move(rows);
  runDetached("Marking support messages read", [self = QPointer<SupportChatState>(this)]() -> QCoro::Task<> {
    if (self) co_await self->markVisible();
  });
}

void SupportChatState::reportGeometry(QRectF list, const QVariantList& rows) {
  std::map<std::int64_t, QRectF> rects;
  for (const QVariant& row : rows) {
    const QVariantMap values = row.toMap();
    rects[values.value(QStringLiteral("key")).toLongLong()] =
        QRectF(values.value(QStringLiteral("x")).toReal(), values.value(QStringLiteral("y")).toReal(),
               values.value(QStringLiteral("width")).toReal(), values.value(QStringLiteral("height")).toReal());
  }
  reportGeometry(list.isEmpty() ? std::nullopt : std::optional<QRectF>(list), std::move(rects));
}

QCoro::Task<> SupportChatState::markVisible() {
  const std::optional<AuthAuthenticated> signedIn = session();
  if (!signedIn || marking_ || !visible_ || !onTop()) co_return;
  if (!listRect_ || listRect_->isEmpty()) co_return;
  Json ids = Json::array();
  std::vector<std::int64_t> found;
  for (const auto& [id, message] : messages_) {
    if (!isTrue(message, "operator") || isTrue(message, "read") || marked_.count(id) != 0) continue;
    const auto row = rowRects_.find(id);
    if (row == rowRects_.end()) continue;
    // Rows that only touch the list's edge have not been seen.
    const QRectF shared = row->second.intersected(*listRect_);
    if (shared.width() <= 0 || shared.height() <= 0) continue;
    ids.push_back(id);
    found.push_back(id);
  }
  if (found.empty()) co_return;
  const QPointer<SupportChatState> self(this);
  marking_ = true;
  ApiRequest marking = withJson({}, Json{{"ids", ids}});
  marking.method = "POST";
  marking.url = QUrl(QString::fromLatin1(endpoints::kChatSupportRead));
  bool done = false;
  try {
    QCoro::Task<ApiResponse> posting = request(*signedIn, std::move(marking));
    done = (co_await std::move(posting)).status == 200;
  } catch (const std::exception& e) {
    qCInfo(lcSupport) << "support messages could not be marked read:" << e.what();
  }
  if (!self) co_return;
  if (done && mounted() && session()) {
    marked_.insert(found.begin(), found.end());
    providers_.invalidate(supportUnreadProvider);
  }
  marking_ = false;
}

QCoro::Task<> SupportChatState::send() {
  const QString text = input_.trimmed();
  const std::optional<AuthAuthenticated> signedIn = session();
  if (text.isEmpty() || sending_ || !signedIn) co_return;
  const QPointer<SupportChatState> self(this);
  // The same text sent again keeps its request id, so that the service
  // knows a repeat.
  if (lastText_ != text) {
    lastText_ = text;
    requestId_ = newRequestId_();
  }
  sending_ = true;
  error_ = nullptr;
  emit changed();
  ApiRequest posting = withJson({}, Json{{"content", text.toStdString()}, {"request_id", requestId_->toStdString()}});
  posting.method = "POST";
  posting.url = QUrl(QString::fromLatin1(endpoints::kChatSupport));
  std::optional<Json> stored;
  try {
    QCoro::Task<ApiResponse> sending = request(*signedIn, std::move(posting));
    stored = answerObject(co_await std::move(sending));
    if (stored && !integerOf(*stored, "id")) stored.reset();
    if (!stored) qCWarning(lcSupport) << "the sent support message came back in no known shape";
  } catch (const std::exception& e) {
    qCWarning(lcSupport) << "the support message could not be sent:" << e.what();
  }
  if (!self) co_return;
  if (mounted() && session()) {
    if (stored) {
      messages_[*integerOf(*stored, "id")] = *stored;
      input_.clear();
      lastText_.reset();
      requestId_.reset();
      refreshRows();
      emit inputChanged();
      emit jumpToNewest();
    } else {
      error_ = sendFailed;
    }
  }
  if (!mounted()) co_return;
  sending_ = false;
  emit changed();
}

void SupportChatState::loadOlder() {
  runDetached("Loading older support messages", [self = QPointer<SupportChatState>(this)]() -> QCoro::Task<> {
    if (self) co_await self->load(true);
  });
}

void SupportChatState::sendInput() {
  runDetached("Sending a support message", [self = QPointer<SupportChatState>(this)]() -> QCoro::Task<> {
    if (self) co_await self->send();
  });
}

QString SupportChatState::editInput(const QString& text) {
  if (!sending_) {
    const InputEdit edit = limitLength(input_, text, kSupportInputLimit);
    if (edit.text != input_) {
      input_ = edit.text;
      emit inputChanged();
    }
  }
  return input_;
}

void SupportChatState::setInput(const QString& text) { editInput(text); }

void SupportChatState::refreshRows() {
  std::vector<QVariantMap> rows;
  for (auto it = messages_.rbegin(); it != messages_.rend(); ++it) {
    const Json& message = it->second;
    const auto content = message.find("content");
    rows.push_back({{QStringLiteral("key"), QVariant::fromValue<qint64>(it->first)},
                    {QStringLiteral("staff"), isTrue(message, "operator")},
                    {QStringLiteral("content"), content != message.end() && content->is_string()
                                                    ? QString::fromStdString(content->get<std::string>())
                                                    : QString()}});
  }
  rows_.set(std::move(rows));
}

QString SupportChatState::supportEmail() const {
  return QString::fromLatin1(hosts::kSupportEmail.data(), qsizetype(hosts::kSupportEmail.size()));
}

QString SupportChatState::title() const {
  return app::tr(QStringLiteral("Поддержка"), QStringLiteral("Support"), QStringLiteral("客服"));
}
QString SupportChatState::youLabel() const {
  return app::tr(QStringLiteral("Вы"), QStringLiteral("You"), QStringLiteral("你"));
}
QString SupportChatState::olderLabel() const {
  return app::tr(QStringLiteral("Ранее"), QStringLiteral("Older messages"), QStringLiteral("更早的消息"));
}
QString SupportChatState::hint() const {
  return app::tr(QStringLiteral("Сообщение поддержке"), QStringLiteral("Message support"),
                 QStringLiteral("给客服留言"));
}
QString SupportChatState::sendLabel() const {
  return app::tr(QStringLiteral("Отправить"), QStringLiteral("Send"), QStringLiteral("发送"));
}

QCoro::Task<> SupportChat::openOn(PageStack& stack, std::int64_t accountId) {
  auto& routes = openRoutes();
  const std::pair<const void*, std::int64_t> key{&stack, accountId};
  const auto found = routes.find(key);
  if (found != routes.end() && found->second.stack == &stack && found->second.route &&
      stack.contains(found->second.route)) {
    stack.popUntil(found->second.route);
    co_return;
  }
  auto state = std::make_unique<SupportChatState>(stack.providers(), accountId);
  SupportChatState* page = state.get();
  PageRoute* route = stack.push(QStringLiteral("support"), std::move(state));
  const void* identity = route;
  routes[key] = OpenRoute{&stack, route, identity};
  page->start(route);
  co_await route->left();
  const auto still = openRoutes().find(key);
  if (still != openRoutes().end() && still->second.identity == identity) openRoutes().erase(still);
}

QCoro::Task<> SupportChat::open(QQuickItem* context, std::int64_t accountId) {
  const Opener opener = installedOpener();  // a copy: the opener may be replaced while it runs
  if (opener) {
    QCoro::Task<> opening = opener(context, accountId);
    co_await std::move(opening);
    co_return;
  }
  PageStack* stack = PageStack::of(context);
  if (stack == nullptr) {
    qCWarning(lcSupport) << "the support chat has no page stack to open on";
    co_return;
  }
  QCoro::Task<> opening = openOn(*stack, accountId);
  co_await std::move(opening);
}

SupportChat::Opener SupportChat::setOpener(Opener opener) {
  return std::exchange(installedOpener(), std::move(opener));
}

}  // namespace kalo::app
