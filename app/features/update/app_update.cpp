#include "app/features/update/app_update.h"

#include "common/service_hosts.h"

#include <utility>

namespace kalo::app {

namespace {

// Stands in for the manifest check until the update check lands: no update.
QCoro::Task<std::optional<AppUpdate>> noUpdate() { co_return std::nullopt; }

}  // namespace

const std::map<std::string, QString>& releaseFileNames() {
  static const std::map<std::string, QString> names{
      {"android", QStringLiteral("Kalo-Brio.apk")},     {"windows", QStringLiteral("Kalo-Brio-Windows-x64.exe")},
      {"linux", QStringLiteral("Kalo-Brio_amd64.deb")}, {"linux_rpm", QStringLiteral("Kalo-Brio.x86_64.rpm")},
      {"macos", QStringLiteral("Kalo-Brio-macOS.dmg")},
  };
  return names;
}

std::optional<QString> releaseFileName(const std::string& platform) {
  const auto found = releaseFileNames().find(platform);
  if (found == releaseFileNames().end()) return std::nullopt;
  return found->second;
}

QUrl updateDownloadBase() {
  QUrl base;
  base.setScheme(QStringLiteral("https"));
  base.setHost(QString::fromLatin1(hosts::kDownloadHost.data(), qsizetype(hosts::kDownloadHost.size())));
  base.setPath(QStringLiteral("/brio/"));
  return base;
}

QUrl releaseFileAddress(const std::string& platform) {
  QUrl address = updateDownloadBase();
  if (const std::optional<QString> name = releaseFileName(platform)) address.setPath(address.path() + *name);
  return address;
}

AppUpdateCheck::AppUpdateCheck(Check check) : check_(check ? std::move(check) : Check(noUpdate)) {}

QCoro::Task<std::optional<AppUpdate>> AppUpdateCheck::future() {
  if (!outcome_) {
    outcome_ = std::make_shared<SharedOutcome<std::optional<AppUpdate>>>();
    QCoro::Task<std::optional<AppUpdate>> checking;
    try {
      checking = check_();
    } catch (...) {
      // A check that throws before it starts is its answer too.
      outcome_->error = std::current_exception();
      outcome_->completion.finish();
    }
    if (!outcome_->completion.done()) fillOutcome(outcome_, std::move(checking));
  }
  return awaitOutcome(outcome_);
}

const Provider<AppUpdateCheck> appUpdateProvider{[](ProviderContainer&) { return std::make_unique<AppUpdateCheck>(); },
                                                 "appUpdateProvider"};

}  // namespace kalo::app
