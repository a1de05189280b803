#include "app/features/android_auto/quality/system_link.h"

#include "app/core/json/json_values.h"
#include "app/features/android_auto/quality/quality_io.h"
#include "platform/network_link.h"

#include <stdexcept>
#include <string>

namespace kalo::app {

QCoro::Task<QualityLink> systemLink(SystemLinkKind kind) {
  // The kernel answers at once; each of its answers is bounded in time.
  std::string error;
  const std::optional<platform::NetworkSnapshot> snapshot = platform::readNetworkSnapshot(&error);
  if (!snapshot) throw std::runtime_error("the network tables could not be read: " + error);
  const std::optional<platform::SelectedLink> selected = kind == SystemLinkKind::quality
                                                             ? platform::selectQualityLink(*snapshot)
                                                             : platform::selectContainerLink(*snapshot);
  if (!selected) co_return QualityLink::failure();
  // The same fields and mapping as a lookup's printed output.
  Json fields = Json::object();
  fields["id"] = selected->id;
  fields["nic"] = selected->nic;
  fields["medium"] = selected->medium;
  if (kind == SystemLinkKind::container) fields["name"] = selected->name;
  QualityLink link = QualityIo::windowsLink(QByteArray::fromStdString(encodeJson(fields)));
  co_return link;
}

}  // namespace kalo::app
