#pragma once

#include <QString>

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

}  // namespace kalo::app
