#pragma once

// An available update of the app, the release files by platform, and the
// update check's provider, as a stand-in until the update check lands
// here: it keeps the names and interface their callers use and finds no
// update yet.

#include "app/core/async/shared_task.h"
#include "app/core/provider/provider_container.h"

#include <QCoroTask>
#include <QString>
#include <QUrl>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

namespace kalo::app {

// The verified record of a release file.
struct UpdateFile {
  QString name;    // always this platform's release file name
  QString sha256;  // 64 lower-case hex digits
  std::int64_t size = 0;
  bool operator==(const UpdateFile&) const = default;
};

// A newer release than the running app.
struct AppUpdate {
  QString version;
  QUrl url;  // where the release file is fetched, by the app or by a browser
  std::optional<UpdateFile> file;
  std::optional<QString> platform;  // the release's platform key
  bool operator==(const AppUpdate&) const = default;
};

// The release file name of each platform key.
const std::map<std::string, QString>& releaseFileNames();
// The platform key of this build's releases: the Linux package, the one
// file of the release a user of this build can install (the Windows setup
// program is of no use here).
inline constexpr char kReleasePlatform[] = "linux";
// The release file of `platform`, when the table names one.
std::optional<QString> releaseFileName(const std::string& platform = kReleasePlatform);
// The folder of the releases and their manifest: https://<download host>/brio/.
QUrl updateDownloadBase();
// Where a browser downloads the release of `platform`: the folder followed
// by its release file, or the folder alone when the table names none.
QUrl releaseFileAddress(const std::string& platform = kReleasePlatform);

// The update check's answer, found once and kept for the life of the
// object; invalidating appUpdateProvider makes a new one, which checks
// again.
class AppUpdateCheck {
 public:
  using Check = std::function<QCoro::Task<std::optional<AppUpdate>>()>;
  // Without `check`, the app's own, which for now finds none.
  explicit AppUpdateCheck(Check check = {});
  // The available update, or none: the first call starts the check, every
  // call shares its answer, and a check that failed fails each of them. A
  // caller may outlive the object.
  QCoro::Task<std::optional<AppUpdate>> future();

 private:
  Check check_;
  std::shared_ptr<SharedOutcome<std::optional<AppUpdate>>> outcome_;
};

extern const Provider<AppUpdateCheck> appUpdateProvider;

}  // namespace kalo::app
