#pragma once

#include "app/qml_module.h"

#include <QUrl>

namespace kalo::host {

struct HostOptions {
  QUrl rootView = app::qmlViewUrl(QStringLiteral("Main"));
};

// The host's entry: one copy per user (a second one asks the first to
// show its window and ends with 0, opening no display); SIGINT and SIGTERM
// as exit requests; the toolkit bound; the main window with the app in it;
// the event loop until the window is destroyed (0) or an exit request has
// been answered. No lock can be made, the engine or the app's root view
// fails: 1.
int hostMain(int argc, char** argv, const HostOptions& options = {});

}  // namespace kalo::host
