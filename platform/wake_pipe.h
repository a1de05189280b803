#pragma once

#include "platform/handle.h"

namespace kalo::platform {

// A private pipe that wakes a blocked poll from another thread: the waiting
// side polls `readEnd()` beside its own handle, `wake` makes it readable.
// Only the platform layer's implementations use it.
class WakePipe {
 public:
  WakePipe();
  WakePipe(const WakePipe&) = delete;
  WakePipe& operator=(const WakePipe&) = delete;

  bool ok() const { return read_.valid(); }
  const Handle& readEnd() const { return read_; }
  void wake();

 private:
  Handle read_;
  Handle write_;
};

}  // namespace kalo::platform
