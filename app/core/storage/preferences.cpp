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

std::unique_ptr<Preferences> Preferences::open(const QString& folder, QString* error) {
  const QString path = QDir(folder).filePath(QString::fromLatin1(kFileName));
  QFile file(path);
  if (!file.exists()) return std::unique_ptr<Preferences>(new Preferences(path, Value::object()));
  if (!file.open(QIODevice::ReadOnly)) {
    say(error, QStringLiteral("cannot read %1: %2").arg(path, file.errorString()));
    return nullptr;
  }
  const QByteArray bytes = file.readAll();
  Value data = Value::parse(bytes.constBegin(), bytes.constEnd(), nullptr, false);
  if (!data.is_object()) {
    say(error, QStringLiteral("%1 holds no preferences object; left as it is").arg(path));
    return nullptr;
  }
  return std::unique_ptr<Preferences>(new Preferences(path, std::move(data)));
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

bool Preferences::write(const Value& next, QString* error) {
  if (!QDir().mkpath(QFileInfo(path_).absolutePath())) {
    say(error, QStringLiteral("cannot make the folder of %1").arg(path_));
    return false;
  }
  QSaveFile file(path_);
  const std::string text = next.dump();
  if (!file.open(QIODevice::WriteOnly) || file.write(text.data(), static_cast<qint64>(text.size())) < 0 ||
      !file.commit()) {
    say(error, QStringLiteral("cannot write %1: %2").arg(path_, file.errorString()));
    return false;
  }
  data_ = next;
  return true;
}

}  // namespace kalo::app
