#pragma once

// The program's side of line_child.h: reads one JSON request a line on
// standard input and writes one JSON answer a line on standard output, in
// the order the requests came. A request is an object with a text "do";
// anything else, and every failure of a handler, answers {"error": …} and
// the loop goes on. At the end of its input, once every request before it
// is answered, it quits the application.

#include <QObject>
#include <QSocketNotifier>
#include <QString>

#include <nlohmann/json.hpp>

#include <deque>
#include <functional>
#include <string>

namespace kalo::testing_support {

class CommandLoop : public QObject {
 public:
  using Json = nlohmann::ordered_json;
  // The answer to one request (`what` is its "do"); null holds it, and the
  // requests behind it, until finish() brings its answer. Throw to answer
  // an error.
  using Handler = std::function<Json(const std::string& what, const Json& request)>;

  // Reads from the event loop on: create it before the loop runs.
  explicit CommandLoop(Handler handle);

  // Answers the held request and goes on with the ones behind it.
  void finish(const Json& answer);

  static void writeLine(const Json& answer);
  // Writes {"error": text}; a program's exit code 1 for a failed start.
  static int fail(const QString& text);
  // The request's whole number `name`, which must lie in low..high.
  static qint64 integer(const Json& request, const char* name, qint64 low, qint64 high);

 private:
  void readInput();
  void pump();
  Json answer(const std::string& line);

  Handler handle_;
  QSocketNotifier input_;
  std::string pending_;
  std::deque<std::string> queue_;
  bool ended_ = false;
  bool holding_ = false;
};

}  // namespace kalo::testing_support
