#include "app/core/storage/preferences.h"

#include "app/core/app_info.h"

#include <QDir>
#include <QFileInfo>
#include <QFile>
#include <QSaveFile>

namespace kalo::app {
namespace {

constexpr char kFileName[] = "preferences.json";

void say(QString* error, const QString& what) {
  if (error != nullptr) *error = what;
}

}  // namespace

// The stored object, or nothing (and why) when the file cannot be read.
std::optional<Preferences::Value> Preferences::readFile(const QString& path, QString* error) {
  QFile file(path);
  if (!file.exists()) return Value::object();
  if (!file.open(QIODevice::ReadOnly)) {
    say(error, QStringLiteral("cannot read %1: %2").arg(path, file.errorString()));
    return std::nullopt;
  }
  const QByteArray bytes = file.readAll();
  Value data = Value::parse(bytes.constBegin(), bytes.constEnd(), nullptr, false);
  if (!data.is_object()) {
    say(error, QStringLiteral("%1 holds no preferences object; left as it is").arg(path));
    return std::nullopt;
  }
  return data;
}

std::unique_ptr<Preferences> Preferences::open(const QString& folder, QString* error) {
  const QString path = QDir(folder).filePath(QString::fromLatin1(kFileName));
  std::optional<Value> data = readFile(path, error);
  if (!data) return nullptr;
  return std::unique_ptr<Preferences>(new Preferences(path, std::move(*data)));
}

std::unique_ptr<Preferences> Preferences::openDefault(QString* error) { return open(AppInfo::dataFolder(), error); }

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

// Every change starts from the file as it is now, so that two stores open
// on one file never undo each other's keys.
bool Preferences::set(const std::string& key, Value value, QString* error) {
  std::optional<Value> next = readFile(path_, error);
  if (!next) return false;
  (*next)[key] = std::move(value);  // an existing key keeps its place
  return write(*next, error);
}

bool Preferences::remove(const std::string& key, QString* error) {
  std::optional<Value> next = readFile(path_, error);
  if (!next) return false;
  if (!next->contains(key)) {
    data_ = std::move(*next);
    return true;
  }
  next->erase(key);
  return write(*next, error);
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
