#pragma once

// Starting the Windows tests' child program (child_win.cpp), which is built
// beside the test programs.
#include "platform/input_stream.h"
#include "platform/process.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <variant>
#include <vector>

namespace kalo::platform::test_child {

inline std::string program() { return ownExecutableFolder().value_or(".") + "\\win_test_child.exe"; }

inline ChildSpec spec(std::vector<std::string> arguments) {
  ChildSpec spec;
  spec.program = program();
  spec.arguments = std::move(arguments);
  spec.environment = fixedChildEnvironment();
  spec.errors = ChildStream::Discard;
  return spec;
}

inline Child start(const ChildSpec& spec) {
  auto started = startChild(spec);
  EXPECT_TRUE(std::holds_alternative<Child>(started));
  return std::holds_alternative<Child>(started) ? std::get<Child>(std::move(started)) : Child{};
}

// The child program listening on the private pipe for `key` and sending
// the handshake byte to whoever connects, until this object goes.
struct Listener {
  explicit Listener(const std::string& key) : child(start(spec({"listen", key}))) {
    auto output = inputStreamFrom(child.output);
    std::string line;
    char byte = 0;
    std::size_t got = 0;
    while (line.size() < 6 &&
           output->readWithin(&byte, 1, got, std::chrono::seconds(10)) == InputStream::Status::Data) {
      line += byte;
    }
    ready = line == "ready\n";
  }
  ~Listener() {
    killChild(child.process);
    waitForChild(child.process);
  }
  Child child;
  bool ready = false;
};

}  // namespace kalo::platform::test_child
