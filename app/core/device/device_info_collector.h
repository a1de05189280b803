#pragma once

#include "app/core/provider/provider_container.h"
#include "platform/device_info.h"

#include <QString>

#include <nlohmann/json.hpp>

#include <functional>
#include <memory>
#include <stdexcept>

namespace kalo::app {

class Preferences;

// The preferences key of this installation's id: a lower-case UUID v4, made
// on first use and kept for good (no sign-out removes it).
inline constexpr char kInstallIdKey[] = "app_install_id";

// The longest texts the service takes, in code points, for the fields that
// have a limit.
inline constexpr qsizetype kOsVersionLimit = 32;
inline constexpr qsizetype kDeviceModelLimit = 64;
inline constexpr qsizetype kAppVersionLimit = 16;
inline constexpr qsizetype kDeviceNameLimit = 64;

// `text` cut to its first `limit` Unicode code points; a surrogate pair
// counts once and is never split. A text within the limit comes back as it is.
QString clipText(const QString& text, qsizetype limit);

// The record of this device sent with a sign-in. It keeps the full texts;
// the limits apply when the JSON is built.
struct DeviceInfoPayload {
  QString platform;
  QString osVersion;
  QString deviceModel;
  QString appVersion;
  QString installId;
  QString name;

  // The keys "platform", "os_version", "device_model", "app_version",
  // "install_id", "name", in that order, each text clipped to its limit.
  nlohmann::ordered_json toJson() const;
  bool operator==(const DeviceInfoPayload&) const = default;
};

// The install id or the platform's information could not be read or stored.
class DeviceInfoError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Builds the device record: the install id from the preferences (made and
// stored when absent), the app's version and build, and what the platform
// says of the computer.
class DeviceInfoCollector {
 public:
  using OpenStore = std::function<std::shared_ptr<Preferences>()>;
  using ReadDevice = std::function<platform::DeviceInfo()>;

  // Production: the default preferences store and the platform's own
  // device information.
  DeviceInfoCollector();
  DeviceInfoCollector(OpenStore openStore, ReadDevice readDevice);

  // Fails with DeviceInfoError when the store cannot be opened or the new
  // install id cannot be stored; whatever the device reader throws passes on.
  DeviceInfoPayload collect() const;

 private:
  QString installId() const;

  OpenStore openStore_;
  ReadDevice readDevice_;
};

extern const Provider<DeviceInfoCollector> deviceInfoCollectorProvider;

}  // namespace kalo::app
