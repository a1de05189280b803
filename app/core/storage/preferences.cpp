#include "app/core/storage/preferences.h"

#include "app/core/app_info.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QSaveFile>
#include <QSet>

namespace kalo::app {
namespace {

constexpr char kFileName[] = "preferences.json";

// The store holds the account's e-mail and the session's records: its folder
// and file are the user's alone.
constexpr QFileDevice::Permissions kPrivateFile =
    QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadUser | QFileDevice::WriteUser;
constexpr QFileDevice::Permissions kPrivateFolder = kPrivateFile | QFileDevice::ExeOwner | QFileDevice::ExeUser;
constexpr QFileDevice::Permissions kOthers = QFileDevice::ReadGroup | QFileDevice::WriteGroup | QFileDevice::ExeGroup |
                                             QFileDevice::ReadOther | QFileDevice::WriteOther | QFileDevice::ExeOther;

void say(QString* error, const QString& what) {
  if (error != nullptr) *error = what;
}

// The open stores by file; a store lives while someone holds it.
QHash<QString, std::weak_ptr<Preferences>>& openStores() {
  static QHash<QString, std::weak_ptr<Preferences>> stores;
  return stores;
}

// Makes `folder` and any missing folder above it owner-only, and takes the
// others' rights from `folder` itself should an earlier run have made it
// open to them.
bool makePrivateFolder(const QString& folder, QString* error) {
  QStringList missing;
  QString at = QDir::cleanPath(folder);
  while (!QFileInfo(at).exists()) {
    missing.prepend(at);
    const QString parent = QFileInfo(at).absolutePath();
    if (parent == at) break;
    at = parent;
  }
  for (const QString& part : missing) {
    if (!QDir().mkdir(part, kPrivateFolder) && !QFileInfo(part).isDir()) {
      say(error, QStringLiteral("cannot make the folder %1").arg(part));
      return false;
    }
  }
  const QFileInfo info(folder);
  if (!info.isDir()) {
    say(error, QStringLiteral("%1 is not a folder").arg(folder));
    return false;
  }
  if ((info.permissions() & kOthers) != 0 && !QFile::setPermissions(folder, info.permissions() & ~kOthers)) {
    qWarning("The folder %s is open to other users and its mode cannot be changed", qUtf8Printable(folder));
  }
  return true;
}

// Writes `bytes` as the whole file at `path`, atomically and owner-only.
bool writePrivately(const QString& path, const QByteArray& bytes, QString* error) {
  QSaveFile file(path);
  if (!file.open(QIODevice::WriteOnly) || !file.setPermissions(kPrivateFile) || file.write(bytes) < 0 ||
      !file.commit()) {
    say(error, QStringLiteral("cannot write %1: %2").arg(path, file.errorString()));
    return false;
  }
  return true;
}

// Each reason a store could not be opened is logged the first time only, so
// that callers that try again do not fill the log.
void logOpenFailure(const QString& why) {
  static QSet<QString> logged;
  if (logged.contains(why)) return;
  logged.insert(why);
  qWarning("The preferences cannot be opened: %s", qUtf8Printable(why));
}

// A name beside `path` that no file has yet, saying when and why the file
// was put there.
QString asideName(const QString& path) {
  const QString stem =
      path + QStringLiteral(".damaged-") + QDateTime::currentDateTimeUtc().toString(QStringLiteral("yyyyMMdd-HHmmss"));
  QString candidate = stem;
  for (int n = 2; QFileInfo::exists(candidate); ++n) candidate = stem + QLatin1Char('-') + QString::number(n);
  return candidate;
}

}  // namespace

// The stored object; an empty, damaged or oversized file is moved aside and
// the store starts empty. Nothing (and why) when the file cannot be read at
// all or cannot be moved.
std::optional<Preferences::Value> Preferences::load(const QString& path, QString* error) {
  QFile file(path);
  if (!file.exists()) return Value::object();
  if (!file.open(QIODevice::ReadOnly)) {
    say(error, QStringLiteral("cannot read %1: %2").arg(path, file.errorString()));
    return std::nullopt;
  }
  const qint64 size = file.size();
  Value data;
  if (size <= kMaxFileBytes) {
    const QByteArray bytes = file.read(kMaxFileBytes + 1);
    data = Value::parse(bytes.constBegin(), bytes.constEnd(), nullptr, false);
    if (bytes.size() > kMaxFileBytes) data = Value();  // grew while it was read
  }
  file.close();
  if (data.is_object()) return data;

  const QString aside = asideName(path);
  if (!QFile::rename(path, aside)) {
    say(error, QStringLiteral("%1 holds no preferences object and cannot be moved aside; left as it is").arg(path));
    return std::nullopt;
  }
  QFile::setPermissions(aside, kPrivateFile);
  writePrivately(path, "{}", nullptr);  // should this fail, the first write makes the file
  qWarning(
      "The preferences file %s held no preferences object (%lld bytes, at most %lld read); it was moved to %s "
      "and a fresh one started",
      qUtf8Printable(path), static_cast<long long>(size), static_cast<long long>(kMaxFileBytes), qUtf8Printable(aside));
  return Value::object();
}

std::shared_ptr<Preferences> Preferences::open(const QString& folder, QString* error) {
  const QString path = QDir::cleanPath(QDir(folder).absoluteFilePath(QString::fromLatin1(kFileName)));
  if (std::shared_ptr<Preferences> open = openStores().value(path).lock()) return open;
  QString why;
  std::optional<Value> data;
  // A folder an earlier run left open to others is closed before it is read;
  // a missing one is made by the first write.
  if (!QFileInfo::exists(folder) || makePrivateFolder(folder, &why)) data = load(path, &why);
  if (!data) {
    logOpenFailure(why);
    say(error, why);
    return nullptr;
  }
  std::shared_ptr<Preferences> store(new Preferences(path, std::move(*data)));
  openStores().insert(path, store);
  return store;
}

std::shared_ptr<Preferences> Preferences::openDefault(QString* error) {
  // Kept for the process: every part of the app reads the same parsed store,
  // and the file is read once.
  static QHash<QString, std::shared_ptr<Preferences>> kept;
  const QString folder = AppInfo::dataFolder();
  if (std::shared_ptr<Preferences> store = kept.value(folder)) return store;
  std::shared_ptr<Preferences> store = open(folder, error);
  if (store) kept.insert(folder, store);
  return store;
}

std::optional<Preferences::Value> Preferences::get(const std::string& key) const {
  auto found = data_.find(key);
  if (found == data_.end()) return std::nullopt;
  return *found;
}

std::optional<std::string> Preferences::getString(const std::string& key) const {
  std::optional<Value> value = get(key);
  if (!value || !value->is_string()) return std::nullopt;
  return value->get<std::string>();
}

std::vector<std::string> Preferences::keys() const {
  std::vector<std::string> out;
  for (auto it = data_.begin(); it != data_.end(); ++it) out.push_back(it.key());
  return out;
}

bool Preferences::set(const std::string& key, Value value, QString* error) {
  Value next = data_;
  next[key] = std::move(value);  // an existing key keeps its place
  return write(next, error);
}

bool Preferences::remove(const std::string& key, QString* error) {
  if (!data_.contains(key)) return true;
  Value next = data_;
  next.erase(key);
  return write(next, error);
}

bool Preferences::apply(const Changes& changes, QString* error) {
  Value next = data_;
  bool changed = false;
  for (const auto& [key, value] : changes) {
    if (value) {
      next[key] = *value;
      changed = true;
    } else if (next.contains(key)) {
      next.erase(key);
      changed = true;
    }
  }
  return !changed || write(next, error);
}

void Preferences::setOrThrow(const std::string& key, Value value) {
  QString error;
  if (!set(key, std::move(value), &error)) throw PreferencesError("cannot store " + key + ": " + error.toStdString());
}

void Preferences::removeOrThrow(const std::string& key) {
  QString error;
  if (!remove(key, &error)) throw PreferencesError("cannot remove " + key + ": " + error.toStdString());
}

std::shared_ptr<Preferences> Preferences::openOrThrow(const std::function<std::shared_ptr<Preferences>()>& open) {
  std::shared_ptr<Preferences> preferences = open ? open() : nullptr;
  if (!preferences) throw PreferencesError("the preferences cannot be opened");
  return preferences;
}

bool Preferences::write(const Value& next, QString* error) {
  // The open closed a folder that was there; one gone since is made anew.
  const QString folder = QFileInfo(path_).absolutePath();
  if (!QFileInfo::exists(folder) && !makePrivateFolder(folder, error)) return false;
  std::string text;
  try {
    text = next.dump();
  } catch (const nlohmann::json::exception&) {  // a text that is not UTF-8
    say(error, QStringLiteral("a value for %1 cannot be stored").arg(path_));
    return false;
  }
  // A file the next start would refuse is never written.
  if (text.size() > static_cast<std::size_t>(kMaxFileBytes)) {
    say(error, QStringLiteral("%1 would grow beyond %2 bytes").arg(path_).arg(kMaxFileBytes));
    return false;
  }
  if (!writePrivately(path_, QByteArray::fromStdString(text), error)) return false;
  data_ = next;
  ++writes_;
  return true;
}

}  // namespace kalo::app
