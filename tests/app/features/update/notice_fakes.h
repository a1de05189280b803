#pragma once

// Stand-ins around the update notice's state: a download notifier whose
// state a test sets, an installer that records its calls, and an update
// with a file record.
#include "app/core/async/completion.h"
#include "app/features/update/app_update.h"
#include "app/features/update/update_download.h"
#include "app/features/update/update_installer.h"
#include "common/service_hosts.h"

#include <deque>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace kalo::app::testing {

inline const QString kBase =
    QStringLiteral("https://") + QString::fromLatin1(hosts::kDownloadHost) + QStringLiteral("/brio/");

// A download notifier whose state the test sets.
class ScriptedDownload final : public UpdateDownloadNotifier {
 public:
  explicit ScriptedDownload(ProviderContainer& providers) : UpdateDownloadNotifier(providers, Scripted{}) {}
  void set(UpdateFetch fetch) { setState(std::move(fetch)); }
};

// Answers installs from its list (started when empty), or fails with
// `failure`; `hold` keeps an install waiting until it is finished.
class RecordingInstaller final : public UpdateInstaller {
 public:
  QCoro::Task<bool> canInstall() override { co_return may; }
  QCoro::Task<InstallResult> install(QString path, UpdateFile file) override {
    calls.push_back({path, file});
    if (hold) co_await *hold;
    if (!failure.empty()) throw std::runtime_error(failure);
    if (results.empty()) co_return InstallResult::started;
    const InstallResult next = results.front();
    results.pop_front();
    co_return next;
  }
  struct Call {
    QString path;
    UpdateFile file;
  };
  std::vector<Call> calls;
  std::deque<InstallResult> results;
  std::string failure;
  bool may = true;
  std::shared_ptr<Completion> hold;
};

inline AppUpdate fileUpdate(const QString& version = QStringLiteral("0.5.0")) {
  return AppUpdate{version, QUrl(kBase + QStringLiteral("Kalo-Brio_amd64.deb")),
                   UpdateFile{QStringLiteral("Kalo-Brio_amd64.deb"), QString(64, QLatin1Char('a')), 4096},
                   QStringLiteral("linux")};
}

// The check, the download and the installer of a container, played by
// the above: the check answers `update` and counts its runs.
struct NoticeFakes {
  std::optional<AppUpdate> update = fileUpdate();
  int checks = 0;
  ScriptedDownload* download = nullptr;
  RecordingInstaller* installer = nullptr;

  void put(ProviderContainer& providers) {
    providers.override(appUpdateProvider, [this](ProviderContainer&) {
      ++checks;
      return std::make_unique<AppUpdateCheck>(
          [answer = update]() -> QCoro::Task<std::optional<AppUpdate>> { co_return answer; });
    });
    providers.override(updateDownloadProvider, [this](ProviderContainer& c) {
      auto made = std::make_unique<ScriptedDownload>(c);
      download = made.get();
      return made;
    });
    providers.override(updateInstallerProvider, [this](ProviderContainer&) {
      auto made = std::make_unique<RecordingInstaller>();
      installer = made.get();
      return made;
    });
  }
};

}  // namespace kalo::app::testing
