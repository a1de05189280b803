#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kalo::testing_support {

// A TCP listener on an unused loopback port. Each accepted connection is
// served on a thread of its own and closed when `serve` returns. Without a
// `serve` a connection is held open and never sent a byte: a peer whose TLS
// handshake stalls. Destruction stops every thread and closes every socket.
class Listener {
 public:
  using Serve = std::function<void(int client, const std::atomic<bool>& stopping)>;

  explicit Listener(Serve serve = {});
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  int port() const { return port_; }
  int connections() const { return accepted_; }  // accepted so far

 private:
  void closeClient(int client);

  Serve serve_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> accepted_{0};
  std::mutex mutex_;
  std::vector<int> clients_;  // open ones
  std::vector<std::thread> workers_;
  std::thread acceptor_;
};

// A loopback port on which nothing listens.
int closedPort();

// A loopback port whose accept queue is full: a TCP connect to it stays
// pending (the kernel drops its SYNs) for as long as this lives.
class UnacceptedPort {
 public:
  UnacceptedPort();
  ~UnacceptedPort();
  UnacceptedPort(const UnacceptedPort&) = delete;
  UnacceptedPort& operator=(const UnacceptedPort&) = delete;

  int port() const { return port_; }

 private:
  int listening_ = -1;
  int queued_ = -1;  // the one connection the queue holds
  int port_ = 0;
};

// An HTTP CONNECT proxy on loopback.
class ConnectProxy {
 public:
  struct Options {
    // The "host:port" a client may ask for, and the loopback "address:port"
    // its tunnel goes to. Any other target is answered 403.
    std::map<std::string, std::string> targets;
    // After this many bytes from the client the tunnel stops reading from it.
    std::size_t upstreamLimit = SIZE_MAX;
    // Accept each connection and close it at once, reading and answering nothing.
    bool acceptThenClose = false;
    // Answer every CONNECT with 200 and then close: a tunnel entry whose
    // server is gone.
    bool establishThenClose = false;
  };

  explicit ConnectProxy(Options options);

  std::string address() const { return "127.0.0.1:" + std::to_string(listener_.port()); }
  // Every target asked for, in order.
  std::vector<std::string> targets();
  int connections() const { return listener_.connections(); }

 private:
  void serve(int client, const std::atomic<bool>& stopping);

  const Options options_;
  std::mutex mutex_;
  std::vector<std::string> targets_;
  Listener listener_;  // last: its threads stop before the rest goes
};

}  // namespace kalo::testing_support
