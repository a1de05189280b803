#include "tests/support/standin_service.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>

extern char** environ;

#include <csignal>

namespace kalo::testing_support {

StandinService::StandinService(std::vector<Host> hosts, int port) {
  // A service that died makes the next command fail, not end the test program.
  std::signal(SIGPIPE, SIG_IGN);
  // mkdtemp writes the final name over the X characters, so this must be a writable array.
  char pattern[] = "/tmp/kalo-standin-XXXXXX";
  if (::mkdtemp(pattern) == nullptr) throw std::runtime_error("mkdtemp");
  dir_ = pattern;
  caFile_ = dir_ + "/ca.pem";
  try {
    start(std::move(hosts), port);
  } catch (...) {
    release();  // no destructor runs for a constructor that throws
    throw;
  }
}

void StandinService::start(std::vector<Host> hosts, int port) {
  std::vector<std::string> args{KALO_STANDIN_SERVICE_PATH, "--ca-out", caFile_, "--port", std::to_string(port)};
  for (const Host& h : hosts) {
    std::string spec = h.name + "=" + h.address;
    for (const std::string& name : h.extraNames) spec += ",san=" + name;
    if (h.untrusted) spec += ",untrusted";
    args.push_back("--host");
    args.push_back(spec);
  }
  // argv points into the strings of `args`, which must not change until the spawn is done.
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  // O_CLOEXEC keeps the child from inheriting the parent's ends; the copies made by dup2 stay
  // open. If the child held the write end of its own input, it would never see that input end.
  int in[2], out[2];
  if (::pipe2(in, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  if (::pipe2(out, O_CLOEXEC) != 0) {
    ::close(in[0]);
    ::close(in[1]);
    throw std::runtime_error("pipe");
  }
  // Stored in the members at once, so that release() closes them if a later step throws.
  toService_ = in[1];
  fromService_ = out[0];
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  const int failed = ::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  ::close(out[1]);
  if (failed != 0) {
    // A failed spawn leaves no usable process id, and release() waits only for a positive one.
    pid_ = -1;
    throw std::runtime_error("cannot start the stand-in service");
  }

  while (true) {
    nlohmann::json line = nlohmann::json::parse(readLine());
    if (line.contains("ready")) break;
    routing_.connectTo.push_back(line["host"].get<std::string>() + ":443:" + line["address"].get<std::string>() + ":" +
                                 std::to_string(line["port"].get<int>()));
  }
  routing_.caFile = caFile_;
}

StandinService::~StandinService() { release(); }

// Each handle is reset once dealt with, so a second call closes and kills nothing again. The input
// has to be closed before the wait, as that is what tells the service to quit.
void StandinService::release() {
  if (toService_ >= 0) ::close(toService_);  // the service quits at the end of its input
  toService_ = -1;
  if (pid_ > 0) {
    int status = 0;
    // Waits up to 200 times 10 ms, about two seconds. If the child was reaped here, the next
    // waitpid returns -1, not 0, and the kill is skipped.
    for (int i = 0; i < 200 && ::waitpid(pid_, &status, WNOHANG) == 0; ++i) ::usleep(10'000);
    if (::waitpid(pid_, &status, WNOHANG) == 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
    }
  }
  pid_ = -1;
  if (fromService_ >= 0) ::close(fromService_);
  fromService_ = -1;
  // The error code overload keeps a failed cleanup from throwing out of the destructor.
  std::error_code ignored;
  std::filesystem::remove_all(dir_, ignored);
}

std::string StandinService::readLine() {
  // The ten seconds cover the whole line, however many reads it takes. One read may also bring
  // several lines; the rest waits in pending_.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (true) {
    std::size_t lf = pending_.find('\n');
    if (lf != std::string::npos) {
      std::string line = pending_.substr(0, lf);
      pending_.erase(0, lf + 1);
      return line;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd p{fromService_, POLLIN, 0};
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) {
      throw std::runtime_error("the stand-in service did not answer");
    }
    char buffer[65536];
    ssize_t n = ::read(fromService_, buffer, sizeof buffer);
    if (n <= 0) throw std::runtime_error("the stand-in service ended");
    pending_.append(buffer, static_cast<std::size_t>(n));
  }
}

std::string StandinService::exchange(const std::string& line) {
  // With SIGPIPE ignored, writing to a service that has ended returns an error and reaches this
  // throw.
  if (::write(toService_, line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
    throw std::runtime_error("cannot reach the stand-in service");
  }
  return readLine();
}

void StandinService::surveyObject(const std::string& host, bool chunked) {
  rule({{"host", host},
        {"method", "GET"},
        {"path", "/.well-known/kalo-quality-v1"},
        {"surveyBytes", 32768},
        {"chunked", chunked}});
}

namespace {

std::string percentDecoded(const std::string& text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // "a%20b" becomes "a b", while a "%" without two hex digits after it, as in "100%", is kept. A
    // "+" is not turned into a space.
    if (text[i] == '%' && i + 2 < text.size() && std::isxdigit(static_cast<unsigned char>(text[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(text[i + 2]))) {
      out += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

}  // namespace

std::optional<std::string> StandinService::queryOf(const nlohmann::json& record, const std::string& name) {
  const std::string query = record.value("query", std::string());
  std::size_t start = 0;
  // For "direction=up&flag" the items are "direction=up" and "flag": the first gives "up", the
  // second an empty string, and a name not found gives none. Splitting comes before decoding, so
  // an encoded "&" or "=" stays part of its value. The first match wins.
  while (start <= query.size()) {
    const std::size_t end = std::min(query.find('&', start), query.size());
    const std::string item = query.substr(start, end - start);
    const std::size_t eq = item.find('=');
    if (percentDecoded(item.substr(0, eq)) == name) {
      return eq == std::string::npos ? std::string() : percentDecoded(item.substr(eq + 1));
    }
    start = end + 1;
  }
  return std::nullopt;
}

namespace {

// An endpoint's rule: a JSON "body" goes as its text, "headers" written as
// an object as the list of its pairs.
nlohmann::json endpointRule(nlohmann::json answer, const char* method, const char* path) {
  answer["method"] = method;
  answer["path"] = path;
  if (answer.contains("body") && !answer["body"].is_string()) answer["body"] = answer["body"].dump();
  // Headers already given as a list pass unchanged, which allows a repeated name that an object
  // could not hold.
  if (answer.contains("headers") && answer["headers"].is_object()) {
    nlohmann::json pairs = nlohmann::json::array();
    for (const auto& [name, value] : answer["headers"].items()) pairs.push_back({name, value});
    answer["headers"] = std::move(pairs);
  }
  return answer;
}

}  // namespace

void StandinService::loadHints(nlohmann::json answer, const std::string& direction) {
  nlohmann::json r = endpointRule(std::move(answer), "GET", kLoadHintsPath);
  // Two strings in braces make a JSON array, such as ["direction","up"], not an object. Without a
  // direction the rule carries no query condition from here.
  if (!direction.empty()) r["query"] = {"direction", direction};
  rule(std::move(r));
}

void StandinService::loadUpload(nlohmann::json answer) {
  rule(endpointRule(std::move(answer), "POST", kLoadUploadPath));
}

void StandinService::enableSignIn(const nlohmann::json& options) {
  nlohmann::json c = options;
  // Set after the copy, so an "op" among the options cannot change the command.
  c["op"] = "signin";
  command(c);
}

nlohmann::json StandinService::signInState() { return command({{"op", "signinState"}})["signin"]; }

std::string StandinService::latestCode() {
  const nlohmann::json challenges = signInState()["challenges"];
  // A missing list reads as null and is reported like an empty one; otherwise the last entry is
  // used.
  if (!challenges.is_array() || challenges.empty()) {
    ADD_FAILURE() << "the stand-in has no challenge";
    return {};
  }
  return challenges.back()["code"].get<std::string>();
}

void StandinService::staleAccess() { command({{"op", "staleAccess"}}); }

void StandinService::expireChallenges() { command({{"op", "expireChallenges"}}); }

nlohmann::json StandinService::staffReply(const std::string& content) {
  return command({{"op", "staffReply"}, {"content", content}})["message"];
}

}  // namespace kalo::testing_support
