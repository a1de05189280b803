#pragma once

// The release manifest, version.json, that the service publishes on its
// download host and on the public release mirror, and what the app reads
// from it: whether a manifest is acceptable, whether its release is newer
// than the running app, and the verified record of this platform's file.

#include "app/core/json/json_values.h"

#include <QString>
#include <QUrl>

#include <cstdint>
#include <map>
#include <optional>
#include <string>

namespace kalo::app {

// The verified record of a release file.
struct UpdateFile {
  QString name;    // always this platform's release file name
  QString sha256;  // 64 lower-case hex digits
  std::int64_t size = 0;
  bool operator==(const UpdateFile&) const = default;

  // The largest release file a record may name: 1 GiB.
  static constexpr std::int64_t kMaxSize = 1'073'741'824;
  // The record of `platform` in the manifest's `files`: an object whose
  // `name` is that platform's release file name, whose `sha256` is 64
  // lower-case hex digits and whose `size` is a JSON integer from 1 to
  // kMaxSize. None when anything breaks those rules.
  static std::optional<UpdateFile> from(const Json& files, const std::string& platform);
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
// The mirror's releases page: https://<mirror host>/<owner>/kalo-brio/releases.
QUrl releaseMirrorBase();
// The newest manifest on the mirror.
QUrl mirrorManifestAddress();
// A release file of `version` on the mirror.
QUrl mirrorFileAddress(const QString& version, const QString& fileName);

// Two to four decimal numbers joined by dots, and nothing else.
bool isReleaseVersion(const QString& text);
// Whether a manifest is one: a JSON object whose `version` is a release
// version with a release for some platform, or that lists an app-store
// entry ("…_store") with a release version and a store's https address.
bool acceptsManifest(const Json& manifest);
// Whether the release `version` with its `build` (an integer, a text that
// holds one, anything else 0) is newer than the app's version and build (a
// build that is no number counts as 1073741824).
bool isNewerRelease(const QString& version, const Json* build, const QString& appVersion, const QString& appBuild);
// The update this build's platform gets from `manifest`, or none when the
// manifest names no release for it or no newer one. Its address is the
// download host's file; its file record is there only when valid.
std::optional<AppUpdate> updateFrom(const Json& manifest, const QString& appBuild, const QString& appVersion);

}  // namespace kalo::app
