#pragma once

// A window that shows a piece of QML written in a test, with the app's
// module at hand, offscreen: for checking one view in the setting a test
// builds around it.
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickView>
#include <QVariantMap>

#include <memory>
#include <string>

namespace kalo::app::testing {

class InlineView {
 public:
  // Builds `qml` (with "import QtQuick", "import QtQuick.Controls" and
  // "import Kalo.App" put before it) given `properties`, in a window of
  // `width` x `height` whose root item the view fills.
  InlineView(const QByteArray& qml, const QVariantMap& properties, int width, int height) {
    view_.setResizeMode(QQuickView::SizeRootObjectToView);
    // The module's views lie at qrc:/Kalo/App/, the engine finds them there.
    view_.engine()->addImportPath(QStringLiteral("qrc:/"));
    auto* component = new QQmlComponent(view_.engine(), view_.engine());
    component->setData("import QtQuick\nimport QtQuick.Controls\nimport Kalo.App\n" + qml, QUrl("qrc:/test/View.qml"));
    error_ = component->errorString().toStdString();
    QObject* made = component->isReady() ? component->createWithInitialProperties(properties) : nullptr;
    if (made == nullptr && error_.empty()) error_ = component->errorString().toStdString();
    view_.resize(width, height);
    if (made != nullptr) view_.setContent(QUrl("qrc:/test/View.qml"), component, made);
    view_.show();
    QCoreApplication::processEvents();
  }

  QQuickView& window() { return view_; }
  QQuickItem* root() const { return view_.rootObject(); }
  std::string error() const { return root() == nullptr ? error_ : std::string(); }
  // The item named `name`, anywhere in the window's visual tree.
  QQuickItem* item(const QString& name) const { return find(view_.contentItem(), name); }
  // `item`'s box in the window's coordinates.
  static QRectF box(QQuickItem* item) { return item->mapRectToScene(QRectF(0, 0, item->width(), item->height())); }

 private:
  static QQuickItem* find(QQuickItem* at, const QString& name) {
    if (at->objectName() == name) return at;
    for (QQuickItem* child : at->childItems()) {
      if (QQuickItem* found = find(child, name)) return found;
    }
    return nullptr;
  }

  QQuickView view_;
  std::string error_;
};

}  // namespace kalo::app::testing
