/*
 * Builds the API's addresses from constants and filters a comma-separated text down to the hosts
 * that may serve the API, with originOf as the test for front hosts.
 */
#include "app/core/api/api_hosts.h"

#include "app/core/api/endpoints.h"
#include "common/service_hosts.h"

namespace kalo::app {
namespace {

// Host names compare in lower case, as URLs give them.
QString fromView(std::string_view text) { return QString::fromUtf8(text.data(), qsizetype(text.size())).toLower(); }

}  // namespace

QString apiHost() { return fromView(hosts::kApiHost); }
QString downloadHost() { return fromView(hosts::kDownloadHost); }
QString apiBaseUrl() { return QStringLiteral("https://") + apiHost() + QLatin1String(endpoints::kBasePath); }

const std::vector<FrontOrigin>& frontOrigins() {
  // Built on the first call and kept until the program ends, so the returned reference stays
  // valid.
  static const std::vector<FrontOrigin> origins{{fromView(hosts::kFrontHost1), fromView(hosts::kFrontOrigin1)},
                                                {fromView(hosts::kFrontHost2), fromView(hosts::kFrontOrigin2)}};
  return origins;
}

// The comparison is exact and the entries are in lower case, so `host` must be too.
std::optional<QString> originOf(const QString& host) {
  for (const FrontOrigin& entry : frontOrigins()) {
    if (entry.front == host) return entry.origin;
  }
  return std::nullopt;
}

QString builtInFrontHostsText() {
  return QString::fromUtf8(hosts::kApiFrontHosts.data(), qsizetype(hosts::kApiFrontHosts.size()));
}

QStringList apiHosts(const QString& frontHostsText) {
  QStringList hosts{apiHost()};
  for (const QString& item : frontHostsText.split(u',')) {
    const QString host = item.trimmed();
    // With front hosts f1 and f2, the text "f2, x,f2" gives the API host and f2.
    if (originOf(host) && !hosts.contains(host)) hosts.push_back(host);
  }
  return hosts;
}

}  // namespace kalo::app
