/*
 * Holds the process's one registry, built on the first call.
 */
#include "app/core/shell/shell_plugins.h"

namespace kalo::app {

ShellRegistry& ShellRegistry::instance() {
  static ShellRegistry registry;
  return registry;
}

}  // namespace kalo::app
