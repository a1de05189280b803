#pragma once

#include <QString>
#include <QStringList>

#include <optional>
#include <vector>

namespace kalo::app {

// The service's built-in hosts, as the app uses them.
QString apiHost();
QString downloadHost();
// "https://" + the API host + "/v1".
QString apiBaseUrl();

// A front host and the origin name its certificate must list.
struct FrontOrigin {
  QString front;
  QString origin;
};
// Front host 1, then front host 2.
const std::vector<FrontOrigin>& frontOrigins();
// The origin a front host must prove; nothing for any other host.
std::optional<QString> originOf(const QString& host);

// The hosts the API answers under: the API host, then the front hosts
// named in `frontHostsText` (comma-separated; each trimmed, taken once and
// only when it is a front host), in the text's order; by default the
// built-in text, which names front host 1 and front host 2.
QString builtInFrontHostsText();
QStringList apiHosts(const QString& frontHostsText = builtInFrontHostsText());

}  // namespace kalo::app
