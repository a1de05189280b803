#pragma once

#include <QCoroTask>

#include <string>
#include <vector>

namespace kalo::app {

// Runs the fallback tunnel's proxy core. The tunnel is its only caller and
// never starts it twice at once.
class TunnelEngine {
 public:
  virtual ~TunnelEngine() = default;
  // (Re)starts the core with `configuration`: true once it accepts a TCP
  // connection on the first of `ports` (the entries' local ports, in entry
  // order). A stop while this runs ends the core being started and makes
  // it answer false.
  virtual QCoro::Task<bool> start(std::string configuration, std::vector<int> ports) = 0;
  // Ends the core, if one runs.
  virtual QCoro::Task<> stop() = 0;
};

}  // namespace kalo::app
