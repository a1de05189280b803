#include "host/shell_plugins.h"

#include <QCloseEvent>
#include <QCoreApplication>
#include <QQuickWindow>

#include <gtest/gtest.h>

#include <stdexcept>

namespace kalo::host {
namespace {

TEST(ShellPlugins, RegisterInTheHostsOrderAndLeaveTheRegistryWithTheirHost) {
  app::ShellRegistry registry;
  QQuickWindow window;
  {
    ShellPlugins plugins(registry, window, {}, {});
    RegisterShellPlugins(registry, plugins);
    EXPECT_EQ(registry.registered,
              (QStringList{"secure_storage", "screen_info", "tray", "url_launcher", "window_manager"}));
    EXPECT_TRUE(registry.secureStorage);
    ASSERT_NE(registry.screens, nullptr);
    EXPECT_FALSE(registry.screens->screens().empty());
    EXPECT_EQ(registry.tray, &plugins.tray());
    EXPECT_EQ(registry.windowManager, &plugins.windowManager());
  }
  EXPECT_EQ(registry.tray, nullptr);
  EXPECT_EQ(registry.windowManager, nullptr);
  EXPECT_FALSE(registry.secureStorage);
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
