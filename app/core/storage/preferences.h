#pragma once

#include <QString>

#include <nlohmann/json.hpp>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kalo::app {

// The preferences store: one JSON object in a file, keys in the order they
// were first added, every change made to the file as it stands and written
// whole and atomically. A file that
// cannot be read is left untouched and the store does not open, so nothing
// in it is lost or overwritten.
class Preferences {
 public:
  using Value = nlohmann::ordered_json;

  // Opens the store in `folder`; nothing, and why in `error`, on failure.
  static std::unique_ptr<Preferences> open(const QString& folder, QString* error = nullptr);
  // The store in the app's data folder.
  static std::unique_ptr<Preferences> openDefault(QString* error = nullptr);

  std::optional<Value> get(const std::string& key) const;
  std::optional<std::string> getString(const std::string& key) const;
  std::vector<std::string> keys() const;

  // Each of these writes the file; false, with the store unchanged, when
  // the write fails.
  bool set(const std::string& key, Value value, QString* error = nullptr);
  bool remove(const std::string& key, QString* error = nullptr);

  QString path() const { return path_; }

 private:
  Preferences(QString path, Value data) : path_(std::move(path)), data_(std::move(data)) {}
  static std::optional<Value> readFile(const QString& path, QString* error);
  bool write(const Value& next, QString* error);

  QString path_;
  Value data_;
};

}  // namespace kalo::app
