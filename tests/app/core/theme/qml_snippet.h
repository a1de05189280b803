#pragma once

// A piece of QML that imports the app's module, shown in an offscreen
// window, for the tests of the shared look.
#include <QByteArray>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickView>
#include <QTest>
#include <QUrl>

#include <memory>
#include <string>

namespace kalo::app::testing {

class QmlSnippet {
 public:
  // `body` is the root item, written after the imports.
  QmlSnippet(const QByteArray& body, QSize size) {
    view_ = std::make_unique<QQuickView>();
    view_->setColor(QColor::fromRgba(0xFF02031C));
    view_->engine()->addImportPath(QStringLiteral("qrc:/"));  // the module's qmldir lies in the resources
    QQmlComponent component(view_->engine());
    component.setData("import QtQuick\nimport QtQuick.Controls\nimport Kalo.App\n" + body,
                      QUrl(QStringLiteral("qrc:/test/Snippet.qml")));
    error_ = component.errorString().toStdString();
    root_ = qobject_cast<QQuickItem*>(component.create());
    if (root_ == nullptr) {
      error_ += component.errorString().toStdString();
      return;
    }
    root_->setParentItem(view_->contentItem());
    view_->resize(size);
    root_->setSize(size);
    view_->show();
    if (!QTest::qWaitForWindowExposed(view_.get())) error_ += "the window was never shown";
  }
  ~QmlSnippet() { delete root_; }

  QQuickItem* root() const { return root_; }
  QQuickView& view() const { return *view_; }
  const std::string& error() const { return error_; }
  template <typename T = QObject>
  T* find(const char* name) const {
    return root_->findChild<T*>(QString::fromLatin1(name));
  }

 private:
  std::unique_ptr<QQuickView> view_;
  QQuickItem* root_ = nullptr;
  std::string error_;
};

}  // namespace kalo::app::testing
