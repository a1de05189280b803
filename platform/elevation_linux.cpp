#include "platform/elevation.h"

#include "platform/process.h"

#include <unistd.h>

namespace kalo::platform {
namespace {

// pkexec resets the environment itself; a direct start gets the fixed one.
// The elevated program writes nothing of its own, so its streams go nowhere.
class SystemElevator final : public Elevator {
 public:
  std::variant<Process, ElevationFailure> launch(const std::string& program, const std::vector<std::string>& arguments,
                                                 const std::string& folder) override {
    ChildSpec spec;
    if (runningElevated()) {
      spec.program = program;
      spec.arguments = arguments;
    } else {
      spec.program = "/usr/bin/pkexec";
      spec.arguments.push_back(program);
      spec.arguments.insert(spec.arguments.end(), arguments.begin(), arguments.end());
    }
    spec.environment = fixedChildEnvironment();
    spec.workingDirectory = folder;
    spec.input = spec.output = spec.errors = ChildStream::Discard;
    auto started = startChild(spec);
    if (auto* child = std::get_if<Child>(&started)) return std::move(child->process);
    return ElevationFailure{"cannot start " + spec.program};
  }
};

}  // namespace

std::unique_ptr<Elevator> systemElevator() { return std::make_unique<SystemElevator>(); }

bool isRefusedElevation(int exitStatus) { return exitStatus == 126 || exitStatus == 127; }

bool runningElevated() { return ::geteuid() == 0; }

}  // namespace kalo::platform
