/*
 * Routes Qt's process-wide message handler into the live object's list, and puts the earlier
 * handler back when that object goes.
 */
#pragma once

// Collects what the code under test logs through Qt while it lives.
#include <QString>
#include <QStringList>
#include <QtGlobal>

namespace kalo::app::testing {

class LogCapture {
 public:
  LogCapture() {
    active() = this;
    // Qt takes a plain function pointer, so the lambda captures nothing and finds its object
    // through active().
    previous_ = qInstallMessageHandler([](QtMsgType, const QMessageLogContext&, const QString& message) {
      if (active() != nullptr) active()->messages << message;
    });
  }
  ~LogCapture() {
    qInstallMessageHandler(previous_);
    active() = nullptr;
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // Counts messages, not occurrences: one holding `part` twice adds 1; case matters.
  int count(const QString& part) const { return static_cast<int>(messages.filter(part).size()); }
  QStringList messages;

 private:
  static LogCapture*& active() {
    static LogCapture* current = nullptr;
    return current;
  }
  QtMessageHandler previous_;
};

}  // namespace kalo::app::testing
