#include "app/core/storage/preferences.h"

#include "app/core/app_info.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QSaveFile>

namespace kalo::app {
namespace {

constexpr char kFileName[] = "preferences.json";

void say(QString* error, const QString& what) {
  if (error != nullptr) *error = what;
}

// The open stores by file; a store lives while someone holds it.
QHash<QString, std::weak_ptr<Preferences>>& openStores() {
  static QHash<QString, std::weak_ptr<Preferences>> stores;
  return stores;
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

// The stored object; an empty or damaged file is moved aside and the store
// starts empty. Nothing (and why) when the file cannot be read at all or
// cannot be moved.
std::optional<Preferences::Value> Preferences::load(const QString& path, QString* error) {
  QFile file(path);
  if (!file.exists()) return Value::object();
  if (!file.open(QIODevice::ReadOnly)) {
    say(error, QStringLiteral("cannot read %1: %2").arg(path, file.errorString()));
    return std::nullopt;
  }
  const QByteArray bytes = file.readAll();
  file.close();
  Value data = Value::parse(bytes.constBegin(), bytes.constEnd(), nullptr, false);
  if (data.is_object()) return data;

  const QString aside = asideName(path);
  if (!QFile::rename(path, aside)) {
    say(error, QStringLiteral("%1 holds no preferences object and cannot be moved aside; left as it is").arg(path));
    return std::nullopt;
  }
  QSaveFile fresh(path);
  if (fresh.open(QIODevice::WriteOnly)) {
    fresh.write("{}");
    fresh.commit();  // should this fail, the first write makes the file
  }
  qWarning(
      "The preferences file %s held no preferences object (%lld bytes); it was moved to %s and a fresh "
      "one started",
      qUtf8Printable(path), static_cast<long long>(bytes.size()), qUtf8Printable(aside));
  return Value::object();
}

std::shared_ptr<Preferences> Preferences::open(const QString& folder, QString* error) {
  const QString path = QDir::cleanPath(QDir(folder).absoluteFilePath(QString::fromLatin1(kFileName)));
  if (std::shared_ptr<Preferences> open = openStores().value(path).lock()) return open;
  std::optional<Value> data = load(path, error);
  if (!data) return nullptr;
  std::shared_ptr<Preferences> store(new Preferences(path, std::move(*data)));
  openStores().insert(path, store);
  return store;
}

std::shared_ptr<Preferences> Preferences::openDefault(QString* error) { return open(AppInfo::dataFolder(), error); }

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
  if (!QDir().mkpath(QFileInfo(path_).absolutePath())) {
    say(error, QStringLiteral("cannot make the folder of %1").arg(path_));
    return false;
  }
  std::string text;
  try {
    text = next.dump();
  } catch (const nlohmann::json::exception&) {  // a text that is not UTF-8
    say(error, QStringLiteral("a value for %1 cannot be stored").arg(path_));
    return false;
  }
  QSaveFile file(path_);
  if (!file.open(QIODevice::WriteOnly) || file.write(text.data(), static_cast<qint64>(text.size())) < 0 ||
      !file.commit()) {
    say(error, QStringLiteral("cannot write %1: %2").arg(path_, file.errorString()));
    return false;
  }
  data_ = next;
  return true;
}

}  // namespace kalo::app
