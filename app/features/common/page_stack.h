#pragma once

// The app's stack of full pages above the session gate's screen: the chats
// are pushed here, each as a route that owns its page's state. The view
// draws every route in order, the top one last; the gate's screen stays
// beneath them.

#include "app/core/async/completion.h"
#include "app/core/provider/provider_container.h"

#include <QtQml/qqmlregistration.h>
#include <QAbstractListModel>
#include <QCoroTask>
#include <QObject>
#include <QPointer>
#include <QQuickWindow>
#include <QString>

#include <memory>
#include <vector>

class QQuickItem;

namespace kalo::app {

class PageStack;

// One page of the stack: what kind of page it is, and its state, which the
// route owns. A route leaves the stack once; `left` ends then.
class PageRoute : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_UNCREATABLE("pushed by the page stack")
  Q_PROPERTY(QString kind READ kind CONSTANT)
  Q_PROPERTY(QObject* page READ page CONSTANT)

 public:
  PageRoute(QString kind, std::unique_ptr<QObject> page, PageStack* stack);
  ~PageRoute() override;

  const QString& kind() const { return kind_; }
  QObject* page() const { return page_.get(); }
  // In its stack still.
  bool active() const { return !left_.done(); }
  // Ends when the route has left its stack (at once when it has).
  QCoro::Task<> left();
  PageStack* stack() const { return stack_; }

 signals:
  // The route has left its stack; its page is no longer shown.
  void removed();

 private:
  friend class PageStack;
  void leave();

  QString kind_;
  std::unique_ptr<QObject> page_;
  QPointer<PageStack> stack_;
  Completion left_;
};

// The routes for the view, from the bottom to the top, one role "route":
// a push or a removal changes its row alone, so that the pages that stay
// keep their views.
class PageRouteList : public QAbstractListModel {
  Q_OBJECT
  QML_ANONYMOUS
 public:
  explicit PageRouteList(const PageStack& stack) : stack_(stack) {}
  int rowCount(const QModelIndex& parent = QModelIndex()) const override;
  QVariant data(const QModelIndex& index, int role) const override;
  QHash<int, QByteArray> roleNames() const override { return {{Qt::UserRole, "route"}}; }

 private:
  friend class PageStack;
  const PageStack& stack_;
};

class PageStack : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_UNCREATABLE("the app root owns the page stack")
  Q_PROPERTY(kalo::app::PageRouteList* model READ model CONSTANT)
  Q_PROPERTY(int depth READ depth NOTIFY routesChanged)
  // Whether the top page hides the gate's screen; its view says so (a
  // support page whose account has gone is empty and covers nothing).
  Q_PROPERTY(bool topCovers READ topCovers WRITE setTopCovers NOTIFY coversChanged)
  Q_PROPERTY(bool coversGate READ coversGate NOTIFY coversChanged)

 public:
  // The pages read their objects from `providers`.
  explicit PageStack(ProviderContainer& providers, QObject* parent = nullptr);
  ~PageStack() override;

  ProviderContainer& providers() const { return providers_; }

  // The stack whose pages cover `item`'s window, or none.
  static PageStack* of(const QQuickItem* item);
  // Makes this the stack of `window`'s pages.
  Q_INVOKABLE void showIn(QQuickWindow* window);

  // Puts a route for `page` on top, the stack owning it from now on.
  PageRoute* push(QString kind, std::unique_ptr<QObject> page);
  // Takes `route` out wherever it stands, without a result.
  void remove(PageRoute* route);
  // Takes the top route out (the page's back button).
  Q_INVOKABLE void pop();
  // Takes the routes above `route` out, so that it is on top.
  void popUntil(const PageRoute* route);

  bool contains(const PageRoute* route) const;
  // Whether `route` is the top one.
  bool isCurrent(const PageRoute* route) const;
  int depth() const { return static_cast<int>(routes_.size()); }
  bool topCovers() const { return topCovers_; }
  void setTopCovers(bool covers) {
    if (covers == topCovers_) return;
    topCovers_ = covers;
    emit coversChanged();
  }
  bool coversGate() const { return !routes_.empty() && topCovers_; }
  const std::vector<std::unique_ptr<PageRoute>>& routes() const { return routes_; }
  PageRouteList* model() { return &list_; }

 signals:
  void routesChanged();
  void coversChanged();

 private:
  std::unique_ptr<PageRoute> take(const PageRoute* route);

  ProviderContainer& providers_;
  std::vector<std::unique_ptr<PageRoute>> routes_;
  PageRouteList list_{*this};
  QPointer<QQuickWindow> window_;
  bool topCovers_ = true;
};

}  // namespace kalo::app
