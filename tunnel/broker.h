#pragma once

#include "platform/elevation.h"
#include "platform/input_stream.h"
#include "platform/output_stream.h"
#include "tunnel/failure.h"

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

namespace kalo::tunnel {

inline constexpr std::size_t kLineQueueSlots = 4;
inline constexpr char kHandshake = 0x01;
inline constexpr std::string_view kWorkerSwitch = "--worker";
inline constexpr std::string_view kErrorLine = "{\"state\":\"error\"}\n";
// How long a write to a peer that does not read may take: a line to the
// worker, the error line to the app.
inline constexpr std::chrono::seconds kWriteLimit{15};

// Splits the app's input into lines (CR before LF dropped, a line feed
// appended to each, the last line may lack one) and offers each to
// `offer`, which takes it or refuses it when its queue is full. Reading
// stops at the end of input, a read failure, a line that does not fit
// 81920 bytes with its line end, or a refused line (which is dropped).
void readStdinLines(platform::InputStream& input, const std::function<bool(std::string)>& offer);

struct BrokerSetup {
  std::string installedPath;       // of this program, for the worker
  platform::InputStream& input;    // the app's request lines; interrupting it ends the input
  platform::OutputStream& output;  // to the app
  platform::Elevator& elevator;
  std::chrono::milliseconds connectLimit = std::chrono::seconds(120);
  std::chrono::milliseconds endLimit = std::chrono::seconds(15);
  std::chrono::milliseconds writeLimit = kWriteLimit;  // for each message to the worker
};

// The broker role: makes the private pipe, starts the worker elevated,
// checks that the peer is that worker, and relays lines to it and its
// output back until either side ends. Nothing when it ended cleanly.
Outcome runBroker(const BrokerSetup& setup);

// Writes the broker's error line to the app, giving up after `limit` when
// the app does not read. True when all of it went out.
bool writeErrorLine(platform::OutputStream& output, std::chrono::milliseconds limit = kWriteLimit);

// The pipe key: 16 random bytes as 32 lower-case hexadecimal digits.
std::string hexKey(std::string_view bytes);

}  // namespace kalo::tunnel
