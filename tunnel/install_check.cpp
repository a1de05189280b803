#include "tunnel/install_check.h"

#include "platform/install_location.h"

#include <filesystem>

namespace kalo::tunnel {

std::string enginePathBeside(const std::string& installedPath) {
  return (std::filesystem::path(installedPath).parent_path() / std::string(kEngineProgram)).string();
}

std::variant<std::string, Failure> checkInstall(const std::string& programFiles, const std::string& ownExecutable) {
  const std::string expected = (std::filesystem::path(programFiles) / std::string(kProductFolder) /
                                std::string(kRuntimeFolder) / std::string(kTunnelProgram))
                                   .string();
  // The kernel names the image by its real path, so a copy elsewhere, or a
  // link at the expected place pointing elsewhere, shows another path.
  if (platform::resolvedPath(ownExecutable) != expected) return untrustedPeer();
  const std::string engine = enginePathBeside(expected);
  if (platform::resolvedPath(engine) != engine) return untrustedPeer();
  if (!platform::onlyAdministratorsCanChange(expected) || !platform::onlyAdministratorsCanChange(engine)) {
    return untrustedPeer();
  }
  return expected;
}

std::variant<std::string, Failure> installed() {
  std::optional<std::string> self = platform::ownExecutablePath();
  if (!self) return Failure{"cannot read the program's own path"};
  return checkInstall(platform::programFilesFolder(), *self);
}

}  // namespace kalo::tunnel
