/*
 * Gathers the record of this device that goes with a code verification: an install id kept in the
 * preferences, the app's version and the computer's details. `collect` asks for the id first, so
 * preferences that cannot be opened or written end the call before the device is read. The payload
 * holds the texts whole; `toJson` cuts them to their limits.
 */
#include "app/core/device/device_info_collector.h"

#include "app/core/app_info.h"
#include "app/core/storage/preferences.h"

#include <QLoggingCategory>
#include <QUuid>

namespace kalo::app {

namespace {

Q_LOGGING_CATEGORY(lcDevice, "kalo.device")

// Windows 11 still reports a product name with "10" in it; its build
// numbers start at 22000.
constexpr int kFirstWindows11Build = 22000;

std::string jsonText(const QString& text, qsizetype limit) { return clipText(text, limit).toStdString(); }

}  // namespace

QString clipText(const QString& text, qsizetype limit) {
  if (limit <= 0) return {};
  qsizetype points = 0;
  qsizetype i = 0;
  while (i < text.size()) {
    // Tested before the next step, so a text of exactly `limit` code points leaves the loop and is
    // returned whole.
    if (points == limit) return text.left(i);
    // A surrogate pair advances two units but counts as one point, so a cut never splits it: with
    // limit 2, "a😀b" keeps "a😀", three units. An unpaired surrogate counts as one point.
    const bool pair = text[i].isHighSurrogate() && i + 1 < text.size() && text[i + 1].isLowSurrogate();
    i += pair ? 2 : 1;
    ++points;
  }
  return text;
}

nlohmann::ordered_json DeviceInfoPayload::toJson() const {
  nlohmann::ordered_json json = nlohmann::ordered_json::object();
  json["platform"] = platform.toStdString();
  json["os_version"] = jsonText(osVersion, kOsVersionLimit);
  json["device_model"] = jsonText(deviceModel, kDeviceModelLimit);
  json["app_version"] = jsonText(appVersion, kAppVersionLimit);
  // Goes out unclipped, since a shortened id would be a different value.
  json["install_id"] = installId.toStdString();
  json["name"] = jsonText(name, kDeviceNameLimit);
  return json;
}

DeviceInfoCollector::DeviceInfoCollector()
    : DeviceInfoCollector([] { return Preferences::openDefault(); }, platform::localDeviceInfo) {}

DeviceInfoCollector::DeviceInfoCollector(OpenStore openStore, ReadDevice readDevice)
    : openStore_(std::move(openStore)), readDevice_(std::move(readDevice)) {}

QString DeviceInfoCollector::installId() const {
  std::shared_ptr<Preferences> store = openStore_();
  if (!store) throw DeviceInfoError("The preferences cannot be opened for the install id");
  if (std::optional<Preferences::Value> stored = store->get(kInstallIdKey)) {
    if (stored->is_string()) {
      const QString id = QString::fromStdString(stored->get<std::string>());
      // `fromString` gives the null UUID for text it cannot parse, so this test catches damaged
      // text. A good id is returned exactly as stored, without changing its case or braces.
      if (!QUuid::fromString(id).isNull()) return id;
    }
    // Without a readable id the service cannot tell this installation
    // apart; a new one takes the damaged value's place.
    qCWarning(lcDevice) << "The stored install id is not a UUID; making a new one";
  }
  const QString id = QUuid::createUuid().toString(QUuid::WithoutBraces).toLower();
  QString error;
  // The new id is handed out only once it is stored; otherwise the next call would make another
  // one and this installation would appear under two ids.
  if (!store->set(kInstallIdKey, id.toStdString(), &error)) {
    throw DeviceInfoError("The install id cannot be stored: " + error.toStdString());
  }
  return id;
}

DeviceInfoPayload DeviceInfoCollector::collect() const {
  DeviceInfoPayload payload;
  payload.installId = installId();
  const QString appVersion = AppInfo::version() + QLatin1Char('+') + AppInfo::build();
  const platform::DeviceInfo device = readDevice_();
  const QString computer = QString::fromStdString(device.computerName);
  QString product = QString::fromStdString(device.productName);
  // With build 22631 a product name "10 Pro" becomes "11 Pro", and `osVersion` below "Windows 11
  // Pro"; with build 19045 it stays "10 Pro".
  if (device.buildNumber >= kFirstWindows11Build) product.replace(QStringLiteral("10"), QStringLiteral("11"));

  // The service reads the platform and the system's name in the form it
  // knows, whatever system the app runs on.
  payload.platform = QStringLiteral("windows");
  payload.osVersion = QStringLiteral("Windows ") + product;
  payload.deviceModel = computer;
  payload.appVersion = appVersion;
  payload.name = computer + QStringLiteral(" (Windows)");
  return payload;
}

const Provider<DeviceInfoCollector> deviceInfoCollectorProvider{
    [](ProviderContainer&) { return std::make_unique<DeviceInfoCollector>(); }, "deviceInfoCollectorProvider"};

}  // namespace kalo::app
