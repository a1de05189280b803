// fake-broker: test equipment that plays the elevation broker for the app's
// connection controller, by a script, and records what the app wrote.
//
//   fake-broker RECORD SCRIPT
//
// RECORD is a file that receives, as JSON, every line read on standard
// input (with its line feed, exactly) and the moment input ended:
// {"lines": [...], "eof": bool}, rewritten after each change. SCRIPT is a
// JSON list of steps run in order:
//   {"read": N}        read N lines (1 when N is not given); at end of input go on
//   {"write": TEXT}    write TEXT to standard output as it is
//   {"writeHex": HEX}  write these bytes (for malformed UTF-8)
//   {"stderr": TEXT}   write TEXT to standard error
//   {"exit": CODE}     exit with CODE
//   {"untilEof": true} read and record lines until end of input
//   {"deaf": true}     ignore the end of input and SIGTERM: wait for SIGKILL
//   {"waitFor": PATH}  wait until the file PATH exists (at most 30 s)
//   {"stream": [TEXT, ...], "everyMs": N}
//                      write the texts one after another, N ms apart (500
//                      when not given), reading and recording lines
//                      meanwhile, until end of input; once the texts are
//                      written it only reads
// After the last step it reads until end of input and exits 0.
#include <nlohmann/json.hpp>

#include <poll.h>
#include <unistd.h>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <string>

namespace {

using Json = nlohmann::json;

std::string recordPath;
Json record = {{"lines", Json::array()}, {"eof", false}};

void save() {
  const std::string temporary = recordPath + ".tmp";
  std::ofstream(temporary) << record.dump() << "\n";
  std::rename(temporary.c_str(), recordPath.c_str());
}

// One line with its line feed, or false at the end of input.
bool readLine() {
  std::string line;
  int c;
  while ((c = std::getchar()) != EOF) {
    line.push_back(static_cast<char>(c));
    if (c == '\n') break;
  }
  if (line.empty()) {
    record["eof"] = true;
    save();
    return false;
  }
  record["lines"].push_back(line);
  save();
  return true;
}

void write(std::FILE* stream, const std::string& bytes) {
  std::fwrite(bytes.data(), 1, bytes.size(), stream);
  std::fflush(stream);
}

std::string fromHex(const std::string& hex) {
  std::string bytes;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    bytes.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  }
  return bytes;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: fake-broker RECORD SCRIPT\n";
    return 2;
  }
  recordPath = argv[1];
  const Json script = Json::parse(argv[2], nullptr, false);
  if (!script.is_array()) {
    std::cerr << "fake-broker: the script is not a JSON list\n";
    return 2;
  }
  // Unbuffered, so that a wait on the descriptor sees every byte not read yet.
  std::setvbuf(stdin, nullptr, _IONBF, 0);
  save();
  bool ended = false;
  for (const Json& step : script) {
    if (step.contains("read")) {
      const int count = step["read"].is_number_integer() ? step["read"].get<int>() : 1;
      for (int i = 0; i < count && !ended; ++i) ended = !readLine();
    } else if (step.contains("write")) {
      write(stdout, step["write"].get<std::string>());
    } else if (step.contains("writeHex")) {
      write(stdout, fromHex(step["writeHex"].get<std::string>()));
    } else if (step.contains("stderr")) {
      write(stderr, step["stderr"].get<std::string>());
    } else if (step.contains("exit")) {
      return step["exit"].get<int>();
    } else if (step.contains("untilEof")) {
      while (!ended) ended = !readLine();
    } else if (step.contains("stream")) {
      const Json& texts = step["stream"];
      const int every = step.value("everyMs", 500);
      std::size_t next = 0;
      while (!ended) {
        if (next < texts.size()) write(stdout, texts[next++].get<std::string>());
        pollfd input{STDIN_FILENO, POLLIN, 0};
        if (::poll(&input, 1, next < texts.size() ? every : -1) > 0) ended = !readLine();
      }
    } else if (step.contains("waitFor")) {
      const std::string path = step["waitFor"].get<std::string>();
      for (int i = 0; i < 3000 && ::access(path.c_str(), F_OK) != 0; ++i) ::usleep(10'000);
    } else if (step.contains("deaf")) {
      std::signal(SIGTERM, SIG_IGN);
      while (!ended) ended = !readLine();
      for (;;) ::pause();
    }
  }
  while (!ended) ended = !readLine();
  return 0;
}
