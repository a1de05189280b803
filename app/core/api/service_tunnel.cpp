#include "app/core/api/service_tunnel.h"

namespace kalo::app {

ServiceTunnel& ServiceTunnel::instance() {
  static ServiceTunnel tunnel;
  return tunnel;
}

}  // namespace kalo::app
