/*
 * Runs many curl transfers on the Qt event loop without blocking it. Curl says through onSocket
 * and onTimer what it waits for; notifiers and a timer report back through act, which lets curl
 * work and then collects what has finished. Completion, cancellation, stall and closing all meet
 * in end, which detaches the transfer, stores its result and wakes the coroutine waiting in send.
 * A null multi_ marks the pool as closed.
 */
#include "app/core/api/curl_pool.h"

#include <vector>

namespace kalo::app {
namespace {

constexpr long kIdleConnections = 32;

http::Error poolError(http::Error::Kind kind, std::string message) {
  return http::Error{kind, std::move(message), 0, http::Error::Detail::Other, true};
}

}  // namespace

CurlPool::CurlPool(const http::TestRouting* routing) : routing_(routing) {
  curl_global_init(CURL_GLOBAL_DEFAULT);
  multi_ = curl_multi_init();
  // If curl gives no handle, multi_ stays null and the pool behaves as closed from the start: send
  // refuses each request.
  if (multi_ != nullptr) {
    curl_multi_setopt(multi_, CURLMOPT_SOCKETFUNCTION, &CurlPool::onSocket);
    curl_multi_setopt(multi_, CURLMOPT_SOCKETDATA, this);
    curl_multi_setopt(multi_, CURLMOPT_TIMERFUNCTION, &CurlPool::onTimer);
    curl_multi_setopt(multi_, CURLMOPT_TIMERDATA, this);
    // curl sizes its idle cache by the transfers running at the moment;
    // several can end in one pass before their callers start the next, and
    // the connections they leave would be closed.
    curl_multi_setopt(multi_, CURLMOPT_MAXCONNECTS, kIdleConnections);
  }
  timer_.setSingleShot(true);
  timer_.setTimerType(Qt::PreciseTimer);
  // CURL_SOCKET_TIMEOUT tells curl that its time has run out, with no socket involved.
  connect(&timer_, &QTimer::timeout, this, [this] { act(CURL_SOCKET_TIMEOUT, 0); });
  stallTimer_.setInterval(http::kStallCheckInterval);
  connect(&stallTimer_, &QTimer::timeout, this, &CurlPool::checkStalls);
}

CurlPool::~CurlPool() { close(); }

QCoro::Task<http::Result> CurlPool::send(http::Request request, std::optional<CancelToken> cancel) {
  if (isClosed()) co_return poolError(http::Error::Kind::Closed, "the connection pool is closed");
  if (cancel && cancel->isCancelled()) {
    co_return http::Error{http::Error::Kind::Cancelled, "cancelled", 0, http::Error::Detail::Cancelled, true};
  }
  auto transfer = std::make_shared<Transfer>();
  transfer->curl = std::make_unique<http::CurlTransfer>(std::move(request), routing_);
  CURL* easy = transfer->curl->handle();
  if (easy == nullptr) co_return transfer->curl->finish(CURLE_FAILED_INIT);
  if (curl_multi_add_handle(multi_, easy) != CURLM_OK) {
    co_return poolError(http::Error::Kind::Setup, "cannot start the transfer");
  }
  // The map shares ownership with the coroutine and lets collectDone find the transfer by its easy
  // handle. Adding the handle above cannot finish it early, since the timer callback merely arms
  // timer_.
  transfers_.emplace(easy, transfer);
  if (transfer->curl->hasStallLimits() && !stallTimer_.isActive()) stallTimer_.start();
  if (cancel) {
    // The weak references keep the token from prolonging the life of pool or transfer. The check
    // of `result` stops a late cancellation from ending a transfer twice while its waiter is still
    // queued.
    cancel->whenCancelled(&transfer->done, [pool = QPointer<CurlPool>(this), weak = std::weak_ptr(transfer)] {
      std::shared_ptr<Transfer> t = weak.lock();
      if (pool && t && !t->result) pool->end(t, t->curl->cancelled());
    });
  }
  // From here on only the transfer is used, so the waiter can resume after the pool is gone.
  co_await transfer->done;
  co_return std::move(*transfer->result);
}

void CurlPool::close() {
  if (multi_ == nullptr) return;
  // end erases from transfers_, which would upset a loop over that map; the loop runs over the
  // moved-out copy instead. The transfers must leave curl while multi_ still exists, so they end
  // before the cleanup.
  auto transfers = std::move(transfers_);
  transfers_.clear();
  for (auto& [easy, transfer] : transfers) end(transfer, transfer->curl->closed());
  for (auto& [socket, watch] : sockets_) unwatch(watch);
  sockets_.clear();
  timer_.stop();
  stallTimer_.stop();
  curl_multi_cleanup(multi_);  // closes the pooled connections
  multi_ = nullptr;
}

int CurlPool::onSocket(CURL*, curl_socket_t socket, int what, void* self, void*) {
  static_cast<CurlPool*>(self)->watch(socket, what);
  return 0;
}

int CurlPool::onTimer(CURLM*, long timeoutMs, void* self) {
  auto* pool = static_cast<CurlPool*>(self);
  // A negative value means curl needs no timer. Otherwise start replaces the pending time-out, and
  // 0 fires on the next pass of the event loop.
  if (timeoutMs < 0) {
    pool->timer_.stop();
  } else {
    pool->timer_.start(int(timeoutMs));  // curl is run from the timer, never from here
  }
  return 0;
}

void CurlPool::watch(curl_socket_t socket, int what) {
  if (what == CURL_POLL_REMOVE) {
    auto found = sockets_.find(socket);
    // Curl may report the removal of a socket that is no longer listed, as close clears the map
    // before curl's cleanup.
    if (found == sockets_.end()) return;
    unwatch(found->second);
    sockets_.erase(found);
    return;
  }
  SocketWatch& watch = sockets_[socket];
  const bool reading = what == CURL_POLL_IN || what == CURL_POLL_INOUT;
  const bool writing = what == CURL_POLL_OUT || what == CURL_POLL_INOUT;
  if (reading && watch.read == nullptr) {
    watch.read = new QSocketNotifier(socket, QSocketNotifier::Read, this);
    connect(watch.read, &QSocketNotifier::activated, this, [this, socket] { act(socket, CURL_CSELECT_IN); });
  }
  if (writing && watch.write == nullptr) {
    watch.write = new QSocketNotifier(socket, QSocketNotifier::Write, this);
    connect(watch.write, &QSocketNotifier::activated, this, [this, socket] { act(socket, CURL_CSELECT_OUT); });
  }
  // A notifier is made once per direction and then switched. When curl goes from CURL_POLL_OUT to
  // CURL_POLL_IN, the write notifier is kept but disabled; left enabled, it would keep firing on a
  // writable socket.
  if (watch.read != nullptr) watch.read->setEnabled(reading);
  if (watch.write != nullptr) watch.write->setEnabled(writing);
}

void CurlPool::unwatch(SocketWatch& watch) {
  for (QSocketNotifier* notifier : {watch.read, watch.write}) {
    if (notifier == nullptr) continue;
    // Deletion waits for the event loop, so the notifier is silenced now, before its socket can be
    // closed.
    notifier->setEnabled(false);
    notifier->deleteLater();
  }
  watch = {};
}

void CurlPool::act(curl_socket_t socket, int events) {
  if (multi_ == nullptr) return;
  int running = 0;
  curl_multi_socket_action(multi_, socket, events, &running);
  collectDone();
}

void CurlPool::collectDone() {
  int left = 0;
  while (CURLMsg* message = curl_multi_info_read(multi_, &left)) {
    if (message->msg != CURLMSG_DONE) continue;
    auto found = transfers_.find(message->easy_handle);
    if (found == transfers_.end()) continue;
    // This copy keeps the transfer alive when end erases its map entry.
    std::shared_ptr<Transfer> transfer = found->second;
    const CURLcode code = message->data.result;  // the message goes with the handle
    end(transfer, transfer->curl->finish(code));
  }
}

void CurlPool::checkStalls() {
  const auto now = std::chrono::steady_clock::now();
  // Stalled transfers are gathered first because end changes the map being walked.
  std::vector<std::shared_ptr<Transfer>> stalled;
  bool limited = false;
  for (auto& [easy, transfer] : transfers_) {
    if (!transfer->curl->hasStallLimits()) continue;
    limited = true;
    if (transfer->curl->stalled(now)) stalled.push_back(transfer);
  }
  for (const auto& transfer : stalled) end(transfer, transfer->curl->finish(CURLE_ABORTED_BY_CALLBACK));
  // If the only limited transfer has just stalled, `limited` is still true, so the timer stops on
  // the next check. send starts it again when needed.
  if (!limited) stallTimer_.stop();
}

void CurlPool::end(const std::shared_ptr<Transfer>& transfer, http::Result result) {
  CURL* easy = transfer->curl->handle();
  if (multi_ != nullptr && easy != nullptr) {
    curl_multi_remove_handle(multi_, easy);
    transfers_.erase(easy);
  }
  // The result must be in place before `done` finishes, because send reads it without a check. The
  // queued call holds the transfer until then.
  transfer->result = std::move(result);
  // The waiter resumes from the event loop, outside every curl call.
  QMetaObject::invokeMethod(
      &transfer->done, [transfer] { transfer->done.finish(); }, Qt::QueuedConnection);
}

}  // namespace kalo::app
