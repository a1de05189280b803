#pragma once

// What screen readers see of the connect button: one button node, named by
// its model, checked while connected, disabled without an action, pressed
// through the model, with nothing inside. QML's accessibility properties
// have no disabled state, so this item brings its own accessible interface.

#include "app/features/android_auto/home/neon_connect_button_model.h"

#include <QtQml/qqmlregistration.h>
#include <QPointer>
#include <QQuickItem>

namespace kalo::app {

class NeonConnectButtonNode : public QQuickItem {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(kalo::app::NeonConnectButtonModel* model READ model WRITE setModel NOTIFY modelChanged)

 public:
  explicit NeonConnectButtonNode(QQuickItem* parent = nullptr);

  NeonConnectButtonModel* model() const { return model_; }
  void setModel(NeonConnectButtonModel* model);

 signals:
  void modelChanged();

 private:
  void announce(bool name);

  QPointer<NeonConnectButtonModel> model_;
};

}  // namespace kalo::app
