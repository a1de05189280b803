/*
 * Checks how a window's visibility and focus become a lifecycle state, that only real changes are
 * signalled, and that QML bindings follow the process-wide object. The first two tests need no
 * window; the last one changes the shared instance.
 */
#include "app/core/window_lifecycle.h"

#include <gtest/gtest.h>

#include <QQmlComponent>
#include <QQmlEngine>
#include <QSignalSpy>

#include <memory>

namespace kalo::app {
namespace {

TEST(WindowLifecycle, StatesFollowTheWindowsVisibilityAndFocus) {
  struct Case {
    QWindow::Visibility visibility;
    bool focused;
    LifecycleState state;
  };
  // Visibility is decided before focus: a minimized window is hidden even when it is said to have
  // focus.
  for (const Case& c :
       {Case{QWindow::Windowed, true, LifecycleState::resumed}, Case{QWindow::Maximized, true, LifecycleState::resumed},
        Case{QWindow::FullScreen, true, LifecycleState::resumed},
        Case{QWindow::Windowed, false, LifecycleState::inactive},
        Case{QWindow::Minimized, true, LifecycleState::hidden}, Case{QWindow::Hidden, false, LifecycleState::hidden}}) {
    EXPECT_EQ(WindowLifecycle::stateOf(c.visibility, c.focused), c.state) << c.visibility << " " << c.focused;
  }
}

TEST(WindowLifecycle, TellsOnlyChanges) {
  WindowLifecycle lifecycle(nullptr);
  EXPECT_TRUE(lifecycle.resumed());  // until a window says otherwise
  // The spy is attached before the first call, so a signal for the repeated state would be
  // counted.
  QSignalSpy changes(&lifecycle, &WindowLifecycle::changed);
  lifecycle.setState(LifecycleState::resumed);
  EXPECT_EQ(changes.count(), 0);
  lifecycle.setState(LifecycleState::inactive);
  EXPECT_FALSE(lifecycle.resumed());
  EXPECT_EQ(changes.count(), 1);
}

TEST(WindowLifecycle, TheViewsReadTheProcesssOne) {
  QQmlEngine engine;
  QQmlComponent component(&engine);
  component.setData(
      "import QtQml\nimport Kalo.App\nQtObject { readonly property bool resumed: WindowLifecycle.resumed }", QUrl());
  // Declared after the engine, so the view is destroyed first.
  std::unique_ptr<QObject> view(component.create());
  ASSERT_TRUE(view) << component.errorString().toStdString();
  WindowLifecycle::instance().setState(LifecycleState::inactive);
  EXPECT_FALSE(view->property("resumed").toBool());
  // This also puts the shared instance back to resumed, so later tests in the process don't start
  // from inactive.
  WindowLifecycle::instance().setState(LifecycleState::resumed);
  EXPECT_TRUE(view->property("resumed").toBool());
}

}  // namespace
}  // namespace kalo::app
