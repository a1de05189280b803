/*
 * Puts the host's plugins to work on real Qt windows and checks what the app sees of them.
 * Registration fills the app's registry, and the end of the ShellPlugins object empties those
 * entries again. The picker answers through a coroutine that needs events to be processed before
 * it finishes, whereas the window manager answers a close event at once, through the callbacks
 * given to it.
 */
#include "host/shell_plugins.h"

#include "app/core/async/detached.h"

#include <QCloseEvent>
#include <QCoreApplication>
#include <QQmlEngine>
#include <QQuickWindow>

#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>

namespace kalo::host {
namespace {

TEST(ShellPlugins, RegisterInTheHostsOrderAndLeaveTheRegistryWithTheirHost) {
  app::ShellRegistry registry;
  QQuickWindow window;
  {
    // The inner scope ends the plugins before the registry and the window, so the registry can
    // still be asked afterwards whether it kept a pointer to something destroyed.
    ShellPlugins plugins(registry, window, {}, {});
    RegisterShellPlugins(registry, plugins);
    EXPECT_EQ(registry.registered, (QStringList{"image_picker", "secure_storage", "geolocation", "screen_info", "tray",
                                                "url_launcher", "window_manager"}));
    EXPECT_TRUE(registry.secureStorage);
    EXPECT_TRUE(registry.positions);
    ASSERT_NE(registry.screens, nullptr);
    EXPECT_FALSE(registry.screens->screens().empty());
    EXPECT_EQ(registry.tray, &plugins.tray());
    EXPECT_EQ(registry.windowManager, &plugins.windowManager());
  }
  EXPECT_EQ(registry.tray, nullptr);
  EXPECT_EQ(registry.windowManager, nullptr);
  EXPECT_FALSE(registry.secureStorage);
  EXPECT_FALSE(registry.positions);
}

// The toolkit's image dialog (the Debian module) loads and opens over the
// window; a cancel gives none. Choosing a file takes a user.
TEST(ShellPlugins, ThePhotoPickerAsksTheImageDialog) {
  QQmlEngine engine;
  QQuickWindow window;
  window.resize(640, 480);
  window.show();
  QtImagePicker picker(engine, window);
  // The outer optional says whether pick() has finished, the inner one is its result: empty means
  // still open, while a held nullopt means cancelled.
  std::optional<std::optional<QString>> answer;
  const auto pickOnce = [&] {
    answer.reset();
    app::runDetached("picking", [&]() -> QCoro::Task<> { answer = co_await picker.pick(); });
    QCoreApplication::processEvents();
    return picker.dialog();
  };
  QObject* dialog = pickOnce();
  ASSERT_NE(dialog, nullptr) << "the dialog did not load";
  EXPECT_EQ(dialog->property("nameFilters").toStringList().size(), 1);
  // The dialog is known here only as a QObject, so reject is called by name; the events processed
  // next let the waiting coroutine store its answer.
  QMetaObject::invokeMethod(dialog, "reject");
  QCoreApplication::processEvents();
  ASSERT_TRUE(answer);
  EXPECT_EQ(*answer, std::nullopt);

  // A second picking opens the dialog afresh.
  ASSERT_NE(pickOnce(), nullptr);
  QMetaObject::invokeMethod(picker.dialog(), "reject");
  QCoreApplication::processEvents();
  EXPECT_EQ(*answer, std::nullopt);
}

TEST(ShellPlugins, WithoutATrayHostTheIconIsRefused) {
  // The offscreen platform has no tray.
  QtTrayPlugin tray;
  EXPECT_THROW(tray.setIcon(QStringLiteral(":/assets/images/tray.ico")), std::runtime_error);
}

TEST(ShellPlugins, CloseRequestsGoToTheTrayWhilePreventedElseToTheApp) {
  QQuickWindow window;
  window.resize(100, 100);
  window.show();
  int destroys = 0, exits = 0, requests = 0, minimizes = 0;
  HostWindowManager manager(
      window, [&] { ++destroys; }, [&] { ++exits; });
  manager.listen({[&] { ++minimizes; }, [&] { ++requests; }});
  // sendEvent delivers the event before it returns, so the counters are settled by then. A new
  // QCloseEvent starts out accepted, so false means that the manager turned the close down.
  const auto close = [&window] {
    QCloseEvent event;
    QCoreApplication::sendEvent(&window, &event);
    return event.isAccepted();
  };
  manager.setPreventClose(true);
  EXPECT_FALSE(close());
  EXPECT_EQ(requests, 1);
  EXPECT_EQ(exits, 0);
  EXPECT_TRUE(window.isVisible());
  manager.setPreventClose(false);
  EXPECT_FALSE(close());  // the app's exit request ends the app, not the close
  EXPECT_EQ(exits, 1);
  EXPECT_EQ(requests, 1);

  // The window is minimised directly, not through the manager, so the count shows that the manager
  // follows the window's own state.
  window.showMinimized();
  EXPECT_EQ(minimizes, 1);
  EXPECT_TRUE(manager.isMinimized());
  manager.restore();
  EXPECT_FALSE(manager.isMinimized());
  EXPECT_TRUE(window.isVisible());
  manager.hide();
  EXPECT_FALSE(window.isVisible());
  manager.destroy();
  EXPECT_EQ(destroys, 1);
}

}  // namespace
}  // namespace kalo::host
