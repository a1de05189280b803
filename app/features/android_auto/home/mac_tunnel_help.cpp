#include "app/features/android_auto/home/mac_tunnel_help.h"

#include "app/core/i18n/app_lang.h"

namespace kalo::app {

QString macTunnelNotice(MacTunnelHelp kind) {
  switch (kind) {
    case MacTunnelHelp::location:
      return tr(QStringLiteral("Перенесите Kalo Brio в «Программы»."),
                QStringLiteral("Move Kalo Brio to Applications."),
                QStringLiteral("请将 Kalo Brio 移到“应用程序”文件夹。"));
    case MacTunnelHelp::approval:
      return tr(QStringLiteral("Разрешите Kalo Brio в настройках macOS."),
                QStringLiteral("Allow Kalo Brio in macOS settings."),
                QStringLiteral("请在 macOS 设置中允许 Kalo Brio。"));
    case MacTunnelHelp::reboot:
      return tr(QStringLiteral("Перезагрузите Mac и нажмите кнопку ещё раз."),
                QStringLiteral("Restart your Mac and press the button again."),
                QStringLiteral("请重启 Mac，然后再次点击按钮。"));
  }
  return {};
}

QCoro::Task<> showMacTunnelHelp(QObject*, AutoVpn&, MacTunnelHelp) { co_return; }

}  // namespace kalo::app
