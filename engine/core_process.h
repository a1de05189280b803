#pragma once

#include "engine/core_starter.h"

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace kalo::engine {

// The reason a core's output line points to, or empty text.
std::string_view classifyCoreLine(std::string_view line);

// The latest failure reason seen in a core's output: a specific reason
// replaces any earlier one, "core_exit" only fills an empty holder.
class CoreFailure {
 public:
  void note(std::string_view line);
  std::string reason() const;

 private:
  mutable std::mutex mutex_;
  std::string reason_;
};

// Cuts a byte stream into lines for `note`: at each LF, and all pending
// bytes at once when more than 4096 wait without one.
class LineWriter {
 public:
  explicit LineWriter(std::function<void(std::string_view)> note) : note_(std::move(note)) {}
  void write(std::string_view bytes);

 private:
  std::mutex mutex_;
  std::string pending_;
  std::function<void(std::string_view)> note_;
};

struct CoreTimings {
  std::chrono::milliseconds poll;
  std::chrono::milliseconds readyLimit;
  std::chrono::milliseconds stopGrace;
  static CoreTimings standard();
};

// Starts the proxy core from the engine's folder and waits for its adapter.
class CoreLauncher final : public CoreStarter {
 public:
  struct Options {
    std::optional<std::string> folder;   // the engine's own folder unless set
    std::function<bool()> adapterReady;  // the real adapter unless set
    CoreTimings timings = CoreTimings::standard();
  };
  CoreLauncher();
  explicit CoreLauncher(Options options);

  CoreStart start(Context& ctx, const std::string& configuration, std::function<void()> wake) override;

 private:
  Options options_;
};

}  // namespace kalo::engine
