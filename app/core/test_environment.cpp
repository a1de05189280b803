/*
 * Answers from the tests' override while there is one, else from the environment variable, which
 * is looked up on the first call that finds no override.
 */
#include "app/core/test_environment.h"

#include <QtGlobal>

namespace kalo::app {
namespace {

std::optional<bool>& overridden() {
  static std::optional<bool> value;
  return value;
}

}  // namespace

bool inTestEnvironment() {
  if (const std::optional<bool>& value = overridden()) return *value;
  static const bool fromVariable = qEnvironmentVariableIsSet(kTestEnvironmentVariable);
  return fromVariable;
}

void overrideTestEnvironment(std::optional<bool> value) { overridden() = value; }

}  // namespace kalo::app
