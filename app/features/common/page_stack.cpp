/*
 * Keeps the open pages in a vector, bottom first, and mirrors each push and removal to the view
 * through the list model. Every removal goes through take, which updates the model, and then
 * leave, which marks the route as left and wakes whoever awaits it. A window property lets an item
 * find the stack that covers it. The destructor skips the model and the stack's signals and only
 * lets the routes leave.
 */
#include "app/features/common/page_stack.h"

#include <QQuickItem>
#include <QQuickWindow>

#include <algorithm>
#include <utility>

namespace kalo::app {
namespace {

// The window property that names a window's page stack.
constexpr char kStackProperty[] = "kaloPageStack";

}  // namespace

PageRoute::PageRoute(QString kind, std::unique_ptr<QObject> page, PageStack* stack)
    : kind_(std::move(kind)), page_(std::move(page)), stack_(stack) {}

PageRoute::~PageRoute() { leave(); }

QCoro::Task<> PageRoute::left() {
  if (left_.done()) co_return;
  co_await left_;
}

// Runs again from the destructor after a removal; the check keeps removed to one emission. The
// completion finishes first, so active() is already false in the slots.
void PageRoute::leave() {
  if (left_.done()) return;
  left_.finish();
  emit removed();
}

PageStack::PageStack(ProviderContainer& providers, QObject* parent) : QObject(parent), providers_(providers) {
  // An empty stack covers nothing, whatever its last top page said.
  connect(this, &PageStack::routesChanged, this, &PageStack::coversChanged);
}

PageStack::~PageStack() {
  // The pages leave before the stack goes, the top one first.
  while (!routes_.empty()) {
    // Moved out before it leaves, so code woken by leave no longer finds the route in the stack.
    std::unique_ptr<PageRoute> route = std::move(routes_.back());
    routes_.pop_back();
    route->leave();
  }
}

PageStack* PageStack::of(const QQuickItem* item) {
  if (item == nullptr || item->window() == nullptr) return nullptr;
  return qobject_cast<PageStack*>(item->window()->property(kStackProperty).value<QObject*>());
}

void PageStack::showIn(QQuickWindow* window) {
  window_ = window;
  if (window != nullptr) window->setProperty(kStackProperty, QVariant::fromValue<QObject*>(this));
}

PageRoute* PageStack::push(QString kind, std::unique_ptr<QObject> page) {
  // The new row's index equals the old depth: with two pages open, it is row 2. The model must be
  // told before the vector grows.
  list_.beginInsertRows({}, depth(), depth());
  routes_.push_back(std::make_unique<PageRoute>(std::move(kind), std::move(page), this));
  list_.endInsertRows();
  PageRoute* route = routes_.back().get();
  emit routesChanged();
  return route;
}

// Compares addresses only; a route that is not held, or null, gives null and leaves the model
// untouched.
std::unique_ptr<PageRoute> PageStack::take(const PageRoute* route) {
  const auto found =
      std::find_if(routes_.begin(), routes_.end(), [route](const auto& held) { return held.get() == route; });
  if (found == routes_.end()) return nullptr;
  const int row = int(found - routes_.begin());
  list_.beginRemoveRows({}, row, row);
  std::unique_ptr<PageRoute> out = std::move(*found);
  routes_.erase(found);
  list_.endRemoveRows();
  return out;
}

// The route is out of the vector before any signal, so slots and awaiting code see the stack
// without it. Removing it twice does nothing.
void PageStack::remove(PageRoute* route) {
  std::unique_ptr<PageRoute> taken = take(route);
  if (!taken) return;
  emit routesChanged();
  taken->leave();
  // The view may still hold the page while its delegate goes.
  taken.release()->deleteLater();
}

void PageStack::pop() {
  if (!routes_.empty()) remove(routes_.back().get());
}

// Without this check, an unknown route would empty the whole stack. With A, B, C open, popUntil(A)
// removes C, then B.
void PageStack::popUntil(const PageRoute* route) {
  if (!contains(route)) return;
  while (!routes_.empty() && routes_.back().get() != route) remove(routes_.back().get());
}

bool PageStack::contains(const PageRoute* route) const {
  return std::any_of(routes_.begin(), routes_.end(), [route](const auto& held) { return held.get() == route; });
}

bool PageStack::isCurrent(const PageRoute* route) const { return !routes_.empty() && routes_.back().get() == route; }

int PageRouteList::rowCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : stack_.depth(); }

QVariant PageRouteList::data(const QModelIndex& index, int role) const {
  if (!index.isValid() || role != Qt::UserRole || index.row() >= stack_.depth()) return {};
  return QVariant::fromValue<QObject*>(stack_.routes()[std::size_t(index.row())].get());
}

}  // namespace kalo::app
