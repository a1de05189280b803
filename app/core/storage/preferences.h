#pragma once

#include <QString>

#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace kalo::app {

// The store could not be opened or written: for callers whose steps end at
// the first failure.
class PreferencesError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The preferences store: one JSON object in a file, keys in the order they
// were first added, every change written whole and atomically. The process
// holds one store per file, so every reader sees every write. A file that
// is empty, damaged or larger than kMaxFileBytes is moved aside under a new
// name (nothing in it is destroyed), logged once, and the store starts a
// fresh file. The file and its folder are the user's alone (0600, 0700).
class Preferences {
 public:
  using Value = nlohmann::ordered_json;
  // Keys set to a value, or removed for none, in one write.
  using Changes = std::vector<std::pair<std::string, std::optional<Value>>>;

  // No store is read, nor written, beyond this size.
  static constexpr qint64 kMaxFileBytes = 16 * 1024 * 1024;

  // The store in `folder`, shared with every other holder of it; nothing,
  // and why in `error`, when the file cannot be read or moved aside.
  static std::shared_ptr<Preferences> open(const QString& folder, QString* error = nullptr);
  // The store in the app's data folder, kept open for the process.
  static std::shared_ptr<Preferences> openDefault(QString* error = nullptr);

  std::optional<Value> get(const std::string& key) const;
  std::optional<std::string> getString(const std::string& key) const;
  std::vector<std::string> keys() const;

  // Each of these writes the file; false, with the store unchanged, when
  // the write fails.
  bool set(const std::string& key, Value value, QString* error = nullptr);
  bool remove(const std::string& key, QString* error = nullptr);
  bool apply(const Changes& changes, QString* error = nullptr);
  // As set and remove, throwing PreferencesError (naming the key) instead.
  void setOrThrow(const std::string& key, Value value);
  void removeOrThrow(const std::string& key);

  // The store `open` gives; PreferencesError when it gives none.
  static std::shared_ptr<Preferences> openOrThrow(const std::function<std::shared_ptr<Preferences>()>& open);

  QString path() const { return path_; }
  // How many times this store has written its file.
  std::uint64_t writes() const { return writes_; }

  Preferences(const Preferences&) = delete;
  Preferences& operator=(const Preferences&) = delete;

 private:
  Preferences(QString path, Value data) : path_(std::move(path)), data_(std::move(data)) {}
  static std::optional<Value> load(const QString& path, QString* error);
  bool write(const Value& next, QString* error);

  QString path_;
  Value data_;
  std::uint64_t writes_ = 0;
};

}  // namespace kalo::app
