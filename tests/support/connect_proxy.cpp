/*
 * Runs small TCP servers on loopback that play a proxy, a stalled peer or a port that does not
 * answer. A Listener accepts on one thread and gives each socket to a worker thread, which runs
 * the given function and then closes the socket. ConnectProxy supplies such a function: it reads
 * the CONNECT head, records the target, answers, and copies bytes until a side closes. Accepting
 * and reading wait in polls of 20 ms, so the shared stopping flag is noticed soon and the
 * destructor's joins can finish.
 */
#include "tests/support/connect_proxy.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <string_view>

namespace kalo::testing_support {
namespace {

sockaddr_in loopback(std::uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

// With MSG_NOSIGNAL a peer that has gone makes the send fail instead of raising a SIGPIPE that
// would end the test program.
void sendAll(int fd, std::string_view bytes) { ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL); }

// Reads up to the end of a request head; empty on a closed connection, a
// head over 8 KiB or when stopping.
std::string readHead(int fd, const std::atomic<bool>& stopping) {
  std::string head;
  char c = 0;
  while (!stopping && head.size() < 8192) {
    pollfd ready{fd, POLLIN, 0};
    if (::poll(&ready, 1, 20) <= 0) continue;
    // One byte at a time, so nothing after the blank line is taken: bytes the client sends early
    // stay in the socket for pipeBoth.
    if (::recv(fd, &c, 1, 0) != 1) return {};
    head += c;
    if (head.ends_with("\r\n\r\n")) return head;
  }
  return {};
}

// A connected socket to a loopback "address:port", or -1.
int connectTo(const std::string& target) {
  const std::size_t colon = target.rfind(':');
  std::uint16_t port = 0;
  if (colon == std::string::npos ||
      std::from_chars(target.data() + colon + 1, target.data() + target.size(), port).ec != std::errc{}) {
    return -1;
  }
  sockaddr_in to = loopback(port);
  if (::inet_pton(AF_INET, target.substr(0, colon).c_str(), &to.sin_addr) != 1) return -1;
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Copies bytes both ways until either side closes; after `upstreamLimit`
// bytes from the client it stops reading from the client.
void pipeBoth(int client, int upstream, std::size_t upstreamLimit, const std::atomic<bool>& stopping) {
  std::size_t forwarded = 0;
  char buffer[16384];
  while (!stopping) {
    // With a limit of 20000, reads of 16384 and 3616 bytes use it up and the client is no longer
    // polled for input. Poll still reports a hangup or error; room is then 0, recv gives no bytes
    // and the tunnel ends.
    pollfd fds[2] = {{client, short(forwarded < upstreamLimit ? POLLIN : 0), 0}, {upstream, POLLIN, 0}};
    if (::poll(fds, 2, 20) <= 0) continue;
    if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
      const std::size_t room = std::min(sizeof buffer, upstreamLimit - forwarded);
      ssize_t n = ::recv(client, buffer, room, 0);
      if (n <= 0 || ::send(upstream, buffer, std::size_t(n), MSG_NOSIGNAL) != n) return;
      forwarded += std::size_t(n);
    }
    if (fds[1].revents & (POLLIN | POLLHUP | POLLERR)) {
      ssize_t n = ::recv(upstream, buffer, sizeof buffer, 0);
      if (n <= 0 || ::send(client, buffer, std::size_t(n), MSG_NOSIGNAL) != n) return;
    }
  }
}

}  // namespace

Listener::Listener(Serve serve) : serve_(std::move(serve)) {
  fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
  // Port 0 lets the kernel choose a free port; getsockname then writes the chosen one into
  // `address`, so it must come after bind.
  sockaddr_in address = loopback(0);
  socklen_t length = sizeof address;
  if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0 || ::listen(fd_, 8) != 0) {
    ADD_FAILURE() << "cannot listen on loopback";
    return;
  }
  port_ = ntohs(address.sin_port);
  acceptor_ = std::thread([this] {
    while (!stopping_) {
      pollfd ready{fd_, POLLIN, 0};
      if (::poll(&ready, 1, 20) <= 0) continue;
      int client = ::accept(fd_, nullptr, nullptr);
      if (client < 0) continue;
      ++accepted_;
      // The workers' closeClient changes clients_ too. workers_ needs no lock: only this thread
      // adds to it, and the destructor reads it after joining this thread.
      std::lock_guard lock(mutex_);
      clients_.push_back(client);
      if (serve_) {
        workers_.emplace_back([this, client] {
          serve_(client, stopping_);
          closeClient(client);
        });
      }
    }
  });
}

Listener::~Listener() {
  stopping_ = true;
  // The acceptor goes first, so that workers_ cannot grow while it is being joined. The workers
  // take their own sockets out of clients_, which leaves those held open without a `serve`.
  if (acceptor_.joinable()) acceptor_.join();
  for (std::thread& worker : workers_) worker.join();
  for (int client : clients_) ::close(client);
  if (fd_ >= 0) ::close(fd_);
}

void Listener::closeClient(int client) {
  // Erase and close share one lock: once closed, the number can come back from accept, and a later
  // erase would drop the new connection's entry.
  std::lock_guard lock(mutex_);
  std::erase(clients_, client);
  ::close(client);
}

int closedPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address = loopback(0);
  socklen_t length = sizeof address;
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);
  return ntohs(address.sin_port);
}

UnacceptedPort::UnacceptedPort() {
  listening_ = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address = loopback(0);
  socklen_t length = sizeof address;
  // A backlog of 0 holds one connection; it is never accepted.
  if (listening_ < 0 || ::bind(listening_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listening_, 0) != 0 || ::getsockname(listening_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    ADD_FAILURE() << "cannot listen for the unaccepted port";
    return;
  }
  port_ = ntohs(address.sin_port);
  // The kernel completes this connect without an accept, so it returns and occupies the queue's
  // only place.
  queued_ = ::socket(AF_INET, SOCK_STREAM, 0);
  if (queued_ < 0 || ::connect(queued_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ADD_FAILURE() << "cannot fill the unaccepted port's queue";
  }
}

UnacceptedPort::~UnacceptedPort() {
  // Either may still be -1 when the constructor gave up early.
  for (int fd : {queued_, listening_}) {
    if (fd >= 0) ::close(fd);
  }
}

ConnectProxy::ConnectProxy(Options options)
    : options_(std::move(options)),
      listener_([this](int client, const std::atomic<bool>& stopping) { serve(client, stopping); }) {}

std::vector<std::string> ConnectProxy::targets() {
  std::lock_guard lock(mutex_);
  return targets_;
}

void ConnectProxy::serve(int client, const std::atomic<bool>& stopping) {
  // Returning is enough to hang up, since the Listener's worker closes the client after serve.
  if (options_.acceptThenClose) return;
  const std::string head = readHead(client, stopping);
  // For "CONNECT api.test:443 HTTP/1.1" `end` is 20, and the 12 characters from position 8 are the
  // target. An empty head from readHead fails the prefix test.
  const std::size_t end = head.find(" HTTP/1.1\r\n");
  if (!head.starts_with("CONNECT ") || end == std::string::npos) return;
  const std::string asked = head.substr(8, end - 8);
  {
    // Recorded before the lookup, so refused targets are listed too.
    std::lock_guard lock(mutex_);
    targets_.push_back(asked);
  }
  if (options_.establishThenClose) {
    sendAll(client, "HTTP/1.1 200 Connection established\r\n\r\n");
    return;
  }
  const auto target = options_.targets.find(asked);
  if (target == options_.targets.end()) {
    sendAll(client, "HTTP/1.1 403 Forbidden\r\n\r\n");
    return;
  }
  // Connecting before the 200 is sent lets an unreachable target be answered with 502.
  const int upstream = connectTo(target->second);
  if (upstream < 0) {
    sendAll(client, "HTTP/1.1 502 Bad Gateway\r\n\r\n");
    return;
  }
  sendAll(client, "HTTP/1.1 200 Connection established\r\n\r\n");
  pipeBoth(client, upstream, options_.upstreamLimit, stopping);
  ::close(upstream);
}

}  // namespace kalo::testing_support
