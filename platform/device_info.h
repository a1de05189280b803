#pragma once

#include <string>
#include <string_view>

namespace kalo::platform {

// What this computer says of itself, for the device record sent at sign-in.
struct DeviceInfo {
  std::string computerName;  // empty when it cannot be read
  std::string productName;   // the operating system's name; empty when unknown
  int buildNumber = 0;       // the system's build number; 0 where there is none
};

DeviceInfo localDeviceInfo();

// Used by localDeviceInfo, open for tests: the PRETTY_NAME value of an
// os-release text, with its quoting and escapes undone; empty when absent.
std::string prettyNameFrom(std::string_view osReleaseText);

}  // namespace kalo::platform
