/*
 * Turns standard input into a queue of request lines and answers them one at a time from the Qt
 * event loop. readInput() splits the bytes into lines, pump() passes them through answer() to the
 * handler and writes each reply. A null reply stops pump() until finish() supplies the answer, so
 * replies keep the order of the requests. The application quits only when input has ended, the
 * queue is empty and nothing is held.
 */
#include "testing/json-lines/command_loop.h"

#include <QCoreApplication>

#include <unistd.h>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <stdexcept>
#include <utility>

namespace kalo::testing_support {

CommandLoop::CommandLoop(Handler handle) : handle_(std::move(handle)), input_(STDIN_FILENO, QSocketNotifier::Read) {
  connect(&input_, &QSocketNotifier::activated, this, &CommandLoop::readInput);
}

void CommandLoop::writeLine(const Json& answer) {
  const std::string line = answer.dump() + "\n";
  std::fwrite(line.data(), 1, line.size(), stdout);
  // Output to a socket or pipe is block-buffered, so without the flush the peer would wait for a
  // line still held here.
  std::fflush(stdout);
}

int CommandLoop::fail(const QString& text) {
  writeLine(Json{{"error", text.toStdString()}});
  return 1;
}

void CommandLoop::readInput() {
  char buffer[65536];
  const ssize_t got = ::read(STDIN_FILENO, buffer, sizeof buffer);
  if (got < 0 && (errno == EINTR || errno == EAGAIN)) return;
  if (got <= 0) {
    // A descriptor at its end stays readable, so the notifier would otherwise fire again and
    // again.
    input_.setEnabled(false);
    ended_ = true;
    if (!pending_.empty()) queue_.push_back(std::move(pending_));  // a last line without its end
    pending_.clear();
  } else {
    pending_.append(buffer, static_cast<std::size_t>(got));
    // Reads need not match lines: "a\nb\nc" queues "a" and "b" and leaves "c" pending until its
    // line feed or the end of input.
    for (std::size_t end; (end = pending_.find('\n')) != std::string::npos; pending_.erase(0, end + 1)) {
      std::string line = pending_.substr(0, end);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      queue_.push_back(std::move(line));
    }
  }
  pump();
}

void CommandLoop::pump() {
  while (!holding_ && !queue_.empty()) {
    const std::string line = std::move(queue_.front());
    queue_.pop_front();
    const Json reply = answer(line);
    if (reply.is_null()) {
      holding_ = true;
    } else {
      writeLine(reply);
    }
  }
  if (!holding_ && queue_.empty() && ended_) QCoreApplication::quit();
}

void CommandLoop::finish(const Json& reply) {
  // A handler must return null before finish() is called: until then nothing is held and the reply
  // is dropped.
  if (!holding_) return;
  // Cleared first, since pump() does nothing while a request is held.
  holding_ = false;
  writeLine(reply);
  pump();
}

CommandLoop::Json CommandLoop::answer(const std::string& line) {
  try {
    Json request;
    try {
      request = Json::parse(line);
    } catch (const Json::parse_error& e) {
      throw std::runtime_error(std::string("not JSON: ") + e.what());
    }
    if (!request.is_object() || !request.contains("do") || !request["do"].is_string()) {
      throw std::runtime_error("a request is an object with a text \"do\"");
    }
    return handle_(request["do"].get<std::string>(), request);
  } catch (const std::exception& e) {
    return {{"error", e.what()}};
  }
}

qint64 CommandLoop::integer(const Json& request, const char* name, qint64 low, qint64 high) {
  // A fraction such as 3.0 and a text such as "3" are both refused. When a handler calls this,
  // answer() turns the throw into an error reply.
  const auto found = request.find(name);
  if (found == request.end() || !found->is_number_integer()) {
    throw std::runtime_error(std::string("\"") + name + "\" must be a whole number");
  }
  // JSON's parser keeps a number above the signed range as unsigned.
  const bool inRange = found->is_number_unsigned() ? found->get<std::uint64_t>() <= static_cast<std::uint64_t>(high)
                                                   : found->get<qint64>() >= low && found->get<qint64>() <= high;
  if (!inRange) {
    throw std::runtime_error(std::string("\"") + name + "\" must lie in " + std::to_string(low) + ".." +
                             std::to_string(high));
  }
  return found->get<qint64>();
}

}  // namespace kalo::testing_support
