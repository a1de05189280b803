#pragma once

#include <QCoroTask>
#include <QString>
#include <QVariant>

#include <exception>
#include <optional>
#include <string>

namespace kalo::app {

// A call on a channel that nothing on this platform answers.
class MissingPluginException : public std::exception {
 public:
  MissingPluginException(const QString& method, const QString& channel);
  const QString& message() const { return message_; }
  const char* what() const noexcept override { return what_.c_str(); }

 private:
  QString message_;
  std::string what_;
};

// A failure the platform side reports: a code and an optional message.
class PlatformException : public std::exception {
 public:
  explicit PlatformException(QString code, std::optional<QString> message = std::nullopt);
  const QString& code() const { return code_; }
  const std::optional<QString>& message() const { return message_; }
  const char* what() const noexcept override { return what_.c_str(); }

 private:
  QString code_;
  std::optional<QString> message_;
  std::string what_;
};

// A named channel to a native side of the app. The desktop app has none:
// every call fails with MissingPluginException, and each caller does what
// it does for a missing native side.
class MethodChannel {
 public:
  explicit MethodChannel(QString name) : name_(std::move(name)) {}
  const QString& name() const { return name_; }
  QCoro::Task<QVariant> invokeMethod(QString method, QVariant arguments = {}) const;

 private:
  QString name_;
};

}  // namespace kalo::app
