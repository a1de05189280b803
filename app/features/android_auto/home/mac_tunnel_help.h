#pragma once

// Help for the macOS system extension's failures. The notices are here;
// the dialog is a stand-in until it lands here, keeping the name and
// interface its callers use.

#include <QCoroTask>
#include <QObject>
#include <QString>

namespace kalo::app {

class AutoVpn;

// What the system extension needs: the app in the Applications folder,
// the user's approval, a restart.
enum class MacTunnelHelp { location, approval, reboot };

// The one-sentence notice of the failure line, in the current language.
QString macTunnelNotice(MacTunnelHelp kind);

// Shows the help dialog for `kind` from the screen `context`; ends when it
// closes. The stand-in shows nothing.
QCoro::Task<> showMacTunnelHelp(QObject* context, AutoVpn& vpn, MacTunnelHelp kind);

}  // namespace kalo::app
