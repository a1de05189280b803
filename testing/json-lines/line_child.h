#pragma once

// A program of test equipment run as a child of a test: its standard input
// and output on one socket, its first line {"ready":true} once it is ready,
// then one JSON answer a line for each JSON request line, in order.
//
// Waiting for a line runs the event loop whenever a Qt application object
// exists, so code in this process answers the child's calls meanwhile.

#include <nlohmann/json.hpp>

#include <sys/types.h>
#include <optional>
#include <string>
#include <vector>

namespace kalo::testing_support {

class LineChild {
 public:
  // Starts `program` with `arguments` and waits for its ready line; `name`
  // ("the tray host") names it in failures.
  LineChild(const std::string& program, const std::vector<std::string>& arguments, std::string name, int readyLimitMs);
  // Ends its input, gives it 5 s to end, then kills it.
  ~LineChild();
  LineChild(const LineChild&) = delete;
  LineChild& operator=(const LineChild&) = delete;

  bool ready() const { return ready_; }
  // Why it is not ready: its error line, or that it gave none.
  const std::string& failure() const { return failure_; }

  // One request and its answer; {"error": …} when none comes within
  // `limitMs`, or when the answer is no JSON.
  nlohmann::json ask(const nlohmann::json& request, int limitMs);
  // The same with a request line as it stands (to send what is not JSON).
  nlohmann::json askLine(const std::string& line, int limitMs);

 private:
  std::optional<std::string> readLine(int limitMs);
  bool fill(int limitMs);  // reads what is there, waiting at most limitMs; false at the end
  void stop();

  std::string name_;
  pid_t pid_ = -1;
  int socket_ = -1;  // the child's standard input and output
  std::string buffered_;
  bool ready_ = false;
  std::string failure_;
};

}  // namespace kalo::testing_support
