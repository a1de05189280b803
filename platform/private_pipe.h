#pragma once

#include "platform/handle.h"
#include "platform/input_stream.h"

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace kalo::platform {

class WakePipe;

// The process at the other end of a pipe connection, as the kernel saw it
// when the connection was made.
struct PeerIdentity {
  int pid = 0;
  unsigned uid = 0;
};

// One end of the private pipe between the broker and its worker. Messages
// are written whole, but a reader may get them in pieces; an empty message
// ends this end's direction, after which the peer reads the end of input.
class PipeConnection {
 public:
  explicit PipeConnection(Handle handle);
  ~PipeConnection();
  PipeConnection(const PipeConnection&) = delete;
  PipeConnection& operator=(const PipeConnection&) = delete;

  // Sends `message`; an empty one ends this direction. False on failure,
  // and when the peer has not taken it all within `limit` (when given).
  bool send(std::string_view message, std::optional<std::chrono::milliseconds> limit = std::nullopt);
  // The bytes from the peer; interrupt() it to stop a blocked reader.
  InputStream& input() { return *input_; }
  std::optional<PeerIdentity> peer() const;
  // The connection's handle, for handing to a child as its output.
  const Handle& handle() const { return handle_; }

 private:
  Handle handle_;
  std::unique_ptr<InputStream> input_;
};

// The broker's side: a pipe named by its key, reachable only by the user
// running this process and by root, removed when the listener goes. Its
// folder also records which process made it, so that a later broker can
// take away the folder of one that was killed.
class PipeListener {
 public:
  ~PipeListener();
  PipeListener(const PipeListener&) = delete;
  PipeListener& operator=(const PipeListener&) = delete;

  // Creates the pipe for `key`; nothing (and why in `error`) on failure.
  static std::unique_ptr<PipeListener> create(const std::string& key, std::string& error);
  // Waits for one connection; nothing when interrupted or on failure.
  std::unique_ptr<PipeConnection> accept(std::string& error);
  // Makes the current and every later accept return nothing. Thread-safe.
  void interrupt();

 private:
  PipeListener();
  std::string folder_;
  std::string path_;
  std::string record_;
  Handle socket_;
  std::unique_ptr<WakePipe> wake_;
};

// The worker's side: connects to the pipe for `key`, retrying while the
// listener is busy, for at most `limit`. A pipe that does not exist fails
// at once. Where the pipe lives in a folder (here), that folder must be a
// real folder of `owner` that nobody else can enter; it is held open while
// connecting, so it cannot be swapped meanwhile. Where it is a named pipe
// (Windows), its server must be a process created before this one (or this
// one) that runs as the user who owns the pipe. Else `foreignListener` is
// set.
std::unique_ptr<PipeConnection> dialPipe(const std::string& key, std::chrono::milliseconds limit, unsigned owner,
                                         std::string& error, bool* foreignListener = nullptr);

// Takes away the pipe folders of this user's listeners whose process has
// ended without removing them (a killed broker). Only folders of this
// user, made as a listener makes them and holding nothing else, are
// touched; links are never followed. Returns how many went.
int removeStalePipeFolders();

// Where the pipe for `key` lives.
std::string pipePath(const std::string& key);

}  // namespace kalo::platform
