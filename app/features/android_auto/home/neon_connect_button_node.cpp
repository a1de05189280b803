/*
 * Gives assistive technology a button to read and press, and tells it when the model changes. The
 * first node built registers a factory with Qt, which makes a NodeInterface when an accessible
 * interface is wanted for such an item. That interface keeps no state of its own: it asks the node
 * and its model at each call and sends presses to the model. Changes travel the other way, from
 * the model's signals through `announce` to accessibility events.
 */
#include "app/features/android_auto/home/neon_connect_button_node.h"

#include <QAccessible>
#include <QAccessibleActionInterface>
#include <QAccessibleInterface>
#include <QAccessibleObject>
#include <QQuickWindow>

namespace kalo::app {

namespace {

class NodeInterface final : public QAccessibleObject, public QAccessibleActionInterface {
 public:
  explicit NodeInterface(NeonConnectButtonNode* node) : QAccessibleObject(node) {}

  // Null once the node is destroyed: QAccessibleObject guards its pointer, and a client may still
  // hold the interface then. The methods below test for this, and for a node without a model.
  NeonConnectButtonNode* node() const { return static_cast<NeonConnectButtonNode*>(object()); }
  NeonConnectButtonModel* model() const { return node() != nullptr ? node()->model() : nullptr; }

  QWindow* window() const override { return node() != nullptr ? node()->window() : nullptr; }
  QAccessibleInterface* parent() const override {
    if (node() == nullptr) return nullptr;
    // Items without an interface of their own are skipped, so the parent is the nearest ancestor
    // that has one, and the window if none does.
    for (QQuickItem* at = node()->parentItem(); at != nullptr; at = at->parentItem()) {
      if (QAccessibleInterface* found = QAccessible::queryAccessibleInterface(at)) return found;
    }
    return node()->window() != nullptr ? QAccessible::queryAccessibleInterface(node()->window()) : nullptr;
  }
  QAccessibleInterface* child(int) const override { return nullptr; }
  int childCount() const override { return 0; }
  int indexOfChild(const QAccessibleInterface*) const override { return -1; }
  QAccessibleInterface* childAt(int, int) const override { return nullptr; }

  QAccessible::Role role() const override { return QAccessible::Button; }
  QString text(QAccessible::Text t) const override {
    return t == QAccessible::Name && model() != nullptr ? model()->accessibleName() : QString();
  }
  QRect rect() const override {
    if (node() == nullptr || node()->window() == nullptr) return {};
    const QRectF scene = node()->mapRectToScene(node()->boundingRect());
    return QRect(node()->window()->mapToGlobal(scene.topLeft().toPoint()), scene.size().toSize());
  }
  QAccessible::State state() const override {
    QAccessible::State s;
    if (node() == nullptr || model() == nullptr) return s;
    s.focusable = true;
    s.checkable = true;  // a toggle: on while connected
    s.checked = model()->connected();
    s.disabled = !model()->enabled();
    s.invisible = !node()->isVisible() || node()->window() == nullptr || !node()->window()->isVisible();
    return s;
  }
  void* interface_cast(QAccessible::InterfaceType type) override {
    // The cast matters: with two base classes the action part lies at another address than the
    // object, and a void pointer can't be adjusted by the caller.
    return type == QAccessible::ActionInterface ? static_cast<QAccessibleActionInterface*>(this) : nullptr;
  }

  QStringList actionNames() const override { return {pressAction()}; }
  void doAction(const QString& name) override {
    if (name == pressAction() && model() != nullptr) model()->press();
  }
  QStringList keyBindingsForAction(const QString&) const override { return {}; }
};

QAccessibleInterface* nodeInterface(const QString& className, QObject* object) {
  // Qt asks with each class name up the object's inheritance chain, so types derived from the node
  // match too, and a match makes the cast below valid. Null leaves the object to the next factory.
  if (className != QLatin1String(NeonConnectButtonNode::staticMetaObject.className())) return nullptr;
  return new NodeInterface(static_cast<NeonConnectButtonNode*>(object));
}

}  // namespace

NeonConnectButtonNode::NeonConnectButtonNode(QQuickItem* parent) : QQuickItem(parent) {
  // After the toolkit's own factory, so asked before it.
  static const bool installed = (QAccessible::installFactory(nodeInterface), true);
  Q_UNUSED(installed);
}

void NeonConnectButtonNode::setModel(NeonConnectButtonModel* model) {
  if (model == model_) return;
  // A replaced model that is still alive must stop announcing through this node; a destroyed one
  // has already cleared `model_`.
  if (model_) disconnect(model_, nullptr, this, nullptr);
  model_ = model;
  if (model != nullptr) {
    connect(model, &NeonConnectButtonModel::accessibleNameChanged, this, [this] { announce(true); });
    // `connected` notifies through statusChanged, so this also covers the checked state.
    connect(model, &NeonConnectButtonModel::statusChanged, this, [this] { announce(false); });
    connect(model, &NeonConnectButtonModel::enabledChanged, this, [this] { announce(false); });
  }
  emit modelChanged();
}

void NeonConnectButtonNode::announce(bool name) {
  if (!QAccessible::isActive()) return;
  if (name) {
    QAccessibleEvent event(this, QAccessible::NameChanged);
    QAccessible::updateAccessibility(&event);
  } else {
    QAccessibleStateChangeEvent event(this, QAccessible::State{});
    QAccessible::updateAccessibility(&event);
  }
}

}  // namespace kalo::app
