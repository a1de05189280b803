/*
 * Decides whether the running program is the installed one, giving its path or a Failure.
 * installed() supplies the real locations to checkInstall, which settles the program's own path
 * first and then the two programs beside it; enginePathBeside only joins names and looks at no
 * file.
 */
#include "tunnel/install_check.h"

#include "platform/install_location.h"

#include <filesystem>

namespace kalo::tunnel {

std::string enginePathBeside(const std::string& installedPath) {
  return (std::filesystem::path(installedPath).parent_path() / std::string(kEngineProgram)).string();
}

std::variant<std::string, Failure> checkInstall(const std::string& programFiles, const std::string& ownExecutable) {
  // With "/opt" outside Windows this gives "/opt/KaloZuna/runtime/kalo-tunnel".
  const std::string expected = (std::filesystem::path(programFiles) / std::string(kProductFolder) /
                                std::string(kRuntimeFolder) / std::string(kTunnelProgram))
                                   .string();
  // The kernel names the image by its real path, so a copy elsewhere, or a
  // link at the expected place pointing elsewhere, shows another path.
  const std::optional<std::string> self = platform::resolvedPath(ownExecutable);
  if (!self || !platform::samePath(*self, expected)) return untrustedPeer();
  if (!platform::onlyAdministratorsCanChange(expected)) return untrustedPeer();
  const std::filesystem::path folder = std::filesystem::path(expected).parent_path();
  for (std::string_view program : {kEngineProgram, kCoreProgram}) {
    const std::string beside = (folder / std::string(program)).string();
    const std::optional<std::string> resolved = platform::resolvedPath(beside);
    // A resolved path that differs from the plain one means a link; a path that cannot be resolved
    // is refused too.
    if (!resolved || !platform::samePath(*resolved, beside) || !platform::onlyAdministratorsCanChange(beside)) {
      return untrustedPeer();
    }
  }
  return expected;
}

std::variant<std::string, Failure> installed() {
  std::optional<std::string> self = platform::ownExecutablePath();
  // Has its own text, as nothing was compared yet.
  if (!self) return Failure{"cannot read the program's own path"};
  return checkInstall(platform::programFilesFolder(), *self);
}

}  // namespace kalo::tunnel
