// The test main of the app's tests: one Qt application object on the
// offscreen platform, with private runtime and data folders, and a URL
// launcher that opens nothing.
#include "app/core/telegram/open_bot.h"

#include <QApplication>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cstdlib>

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  QTemporaryDir runtime, data;
  ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
  ::setenv("QT_QUICK_BACKEND", "software", 1);
  ::setenv("XDG_RUNTIME_DIR", runtime.path().toLocal8Bit().constData(), 1);
  ::setenv("XDG_DATA_HOME", data.path().toLocal8Bit().constData(), 1);
  QApplication application(argc, argv);
  // No test reaches the desktop's browser: a link that a test does not
  // catch with a launcher of its own counts as not opened.
  kalo::app::setLinkLauncher([](QUrl) -> QCoro::Task<bool> { co_return false; });
  const int failed = RUN_ALL_TESTS();
  // What the views left to be deleted later (the scene graph's textures of
  // images among them) goes now, as an event loop would have done.
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  return failed;
}
