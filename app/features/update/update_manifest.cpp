/*
 * Reads an already parsed release manifest and builds the addresses its files are fetched from.
 * Judging a manifest and using it are separate steps: acceptsManifest is satisfied by a release
 * for some platform or by a store entry, while updateFrom needs an entry for kReleasePlatform and
 * a release newer than the running app. File records are checked against the same name table that
 * the download addresses are built from, so a record and its address cannot name different files.
 * Failures come back as none or false, and the functions keep no state beyond constant tables and
 * patterns.
 */
#include "app/features/update/update_manifest.h"

#include "app/core/version/compare_versions.h"
#include "common/service_hosts.h"

#include <QRegularExpression>

#include <array>
#include <string_view>

namespace kalo::app {
namespace {

// A build that is no number never loses a comparison of equal versions,
// unless the release's build is larger still.
constexpr std::int64_t kUnreadableBuild = 1'073'741'824;
// The platform keys whose non-null entry says a release exists.
constexpr std::array<const char*, 5> kPlatformKeys{"android", "windows", "linux", "linux_rpm", "macos"};
// The app stores' https addresses an "…_store" entry must point into.
constexpr std::array<std::string_view, 2> kStoreAddresses{"https://apps.apple.com/", "https://play.google.com/"};

// The length is passed along because a string_view need not end in a zero byte.
QString fromView(std::string_view text) { return QString::fromUtf8(text.data(), qsizetype(text.size())); }

std::optional<QString> textOf(const Json& object, std::string_view key) {
  const std::optional<std::string> text = textMember(object, key);
  if (!text) return std::nullopt;
  return QString::fromStdString(*text);
}

// A missing key and a JSON null count the same here; another value, even false or an empty object,
// counts as present.
bool present(const Json& object, const char* key) {
  const Json* value = member(object, key);
  return value != nullptr && !value->is_null();
}

// A whole decimal number with an optional sign, within 64 bits.
std::optional<std::int64_t> parseInteger(const QString& text) {
  // The pattern comes first because toLongLong alone would skip surrounding spaces. It sets no
  // limit on length, so 9223372036854775808 matches and is turned down only by the conversion's ok
  // flag.
  static const QRegularExpression pattern(QStringLiteral("\\A[+-]?[0-9]+\\z"));
  if (!pattern.match(text).hasMatch()) return std::nullopt;
  bool ok = false;
  const qlonglong value = text.toLongLong(&ok);
  if (!ok) return std::nullopt;
  return value;
}

// The release's build: an integer as it is, else the integer its text
// holds; anything else, or none, 0.
std::int64_t releaseBuild(const Json* build) {
  if (build == nullptr) return 0;
  if (const std::optional<std::int64_t> whole = exactInteger(*build)) return *whole;
  if (build->is_string()) return parseInteger(QString::fromStdString(build->get<std::string>())).value_or(0);
  return 0;
}

bool acceptsStoreEntry(const Json& entry) {
  if (!entry.is_object()) return false;
  const std::optional<QString> version = textOf(entry, "version");
  const std::optional<std::string> url = textMember(entry, "url");
  if (!version || !isReleaseVersion(*version) || !url) return false;
  for (std::string_view store : kStoreAddresses) {
    // Each prefix ends in a slash, which closes the host name: a longer host that merely begins
    // with the same letters does not match.
    if (url->starts_with(store)) return true;
  }
  return false;
}

}  // namespace

std::optional<UpdateFile> UpdateFile::from(const Json& files, const std::string& platform) {
  static const QRegularExpression digest(QStringLiteral("\\A[0-9a-f]{64}\\z"));
  const std::optional<QString> expected = releaseFileName(platform);
  const Json* record = member(files, platform);
  // An unknown platform has to leave here. Further down, a missing name would equal a missing
  // expected name, and the empty optional would be dereferenced.
  if (!expected || record == nullptr || !record->is_object()) return std::nullopt;
  const std::optional<QString> name = textOf(*record, "name");
  const std::optional<QString> sha256 = textOf(*record, "sha256");
  const std::optional<std::int64_t> size = integerMember(*record, "size");
  if (name != expected || !sha256 || !digest.match(*sha256).hasMatch()) return std::nullopt;
  // Both ends are checked before the size is used: 1 and 1073741824 pass, 0 and 1073741825 do not.
  if (!size || *size <= 0 || *size > kMaxSize) return std::nullopt;
  return UpdateFile{*name, *sha256, *size};
}

const std::map<std::string, QString>& releaseFileNames() {
  // Built on the first call and kept for the whole run, so the returned reference stays valid. Its
  // keys are those of kPlatformKeys; a platform added only there would pass acceptsManifest but
  // get no file record and only the folder as its address.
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
  base.setHost(fromView(hosts::kDownloadHost));
  base.setPath(QStringLiteral("/brio/"));
  return base;
}

QUrl releaseFileAddress(const std::string& platform) {
  QUrl address = updateDownloadBase();
  // setPath replaces the whole path, so the folder is repeated in front. It already ends in a
  // slash: "linux" gives /brio/Kalo-Brio_amd64.deb.
  if (const std::optional<QString> name = releaseFileName(platform)) address.setPath(address.path() + *name);
  return address;
}

QUrl releaseMirrorBase() {
  QUrl base;
  base.setScheme(QStringLiteral("https"));
  base.setHost(fromView(hosts::kMirrorHost));
  // There is no slash at the end, so the functions that extend this path begin their part with
  // one.
  base.setPath(QLatin1Char('/') + fromView(hosts::kMirrorOwner) + QStringLiteral("/kalo-brio/releases"));
  return base;
}

QUrl mirrorManifestAddress() {
  QUrl address = releaseMirrorBase();
  address.setPath(address.path() + QStringLiteral("/latest/download/version.json"));
  return address;
}

QUrl mirrorFileAddress(const QString& version, const QString& fileName) {
  QUrl address = releaseMirrorBase();
  // The "v" is added here, so the version comes without it: 1.4.0 leads to /download/v1.4.0/ and
  // the file name.
  address.setPath(address.path() + QStringLiteral("/download/v") + version + QLatin1Char('/') + fileName);
  return address;
}

bool isReleaseVersion(const QString& text) {
  static const QRegularExpression pattern(QStringLiteral("\\A[0-9]+(?:\\.[0-9]+){1,3}\\z"));
  return pattern.match(text).hasMatch();
}

bool acceptsManifest(const Json& manifest) {
  if (!manifest.is_object()) return false;
  const std::optional<QString> version = textOf(manifest, "version");
  if (version && isReleaseVersion(*version)) {
    for (const char* key : kPlatformKeys) {
      if (present(manifest, key)) return true;
    }
  }
  // Reached also when the manifest's own version is missing or malformed, since a store entry
  // carries its own version.
  for (const auto& [key, entry] : manifest.items()) {
    if (key.ends_with("_store") && acceptsStoreEntry(entry)) return true;
  }
  return false;
}

bool isNewerRelease(const QString& version, const Json* build, const QString& appVersion, const QString& appBuild) {
  const int order = compareVersions(version, appVersion);
  if (order != 0) return order > 0;
  // Builds matter only between equal versions. Release build 57 beats app build "56" but not "57",
  // and a release without a build counts as 0, so it does not beat "1".
  return releaseBuild(build) > parseInteger(appBuild).value_or(kUnreadableBuild);
}

// The build comes before the version here, the reverse of isNewerRelease. Both are QStrings, so
// swapped arguments would compile.
std::optional<AppUpdate> updateFrom(const Json& manifest, const QString& appBuild, const QString& appVersion) {
  const std::optional<QString> version = textOf(manifest, "version");
  if (!version || !present(manifest, kReleasePlatform)) return std::nullopt;
  if (!isNewerRelease(*version, member(manifest, "build"), appVersion, appBuild)) return std::nullopt;
  const Json* files = member(manifest, "files");
  // A missing or invalid file record does not cancel the update: it is returned without one, and
  // its address still serves a browser.
  return AppUpdate{*version, releaseFileAddress(),
                   files != nullptr ? UpdateFile::from(*files, kReleasePlatform) : std::nullopt,
                   QString::fromLatin1(kReleasePlatform)};
}

}  // namespace kalo::app
