/*
 * Plays the far end of a connection or datagram exchange over POSIX sockets bound to a loopback
 * port the kernel picks. For a stream, the constructor listens, accept() fills the one current
 * connection, and send() and receive() work on it; for datagrams, receive_datagram() stores the
 * sender that answer() writes to. Reads and accepts wait in poll() first, which is what keeps them
 * within their limit.
 */
#include "support/loopback_peer.hpp"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

namespace olvio::test {

namespace {

using Clock = std::chrono::steady_clock;

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

bool readable_within(int fd, std::chrono::milliseconds limit) {
  pollfd entry{fd, POLLIN, 0};
  return ::poll(&entry, 1, static_cast<int>(std::max<long long>(limit.count(), 0))) > 0;
}

int remaining_ms(Clock::time_point deadline) {
  // Past the deadline this is 0, not negative: poll() takes a negative timeout as no limit at all.
  return static_cast<int>(std::max<long long>(
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count(), 0));
}

}  // namespace

struct LoopbackPeer::Handles {
  int socket = -1;
  int connection = -1;
  sockaddr_in sender{};
  socklen_t sender_length = 0;
  ~Handles() {
    close_fd(connection);
    close_fd(socket);
  }
};

LoopbackPeer::LoopbackPeer(PeerKind kind) : handles_(std::make_unique<Handles>()) {
  const bool stream = kind == PeerKind::Stream;
  // Close-on-exec keeps a program the test starts from holding the port open after close().
  handles_->socket = ::socket(AF_INET, (stream ? SOCK_STREAM : SOCK_DGRAM) | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  // The port in `address` is 0, so bind() picks one and getsockname() writes it back there; after
  // a failed step port_ stays 0.
  if (handles_->socket < 0 || ::bind(handles_->socket, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
      ::getsockname(handles_->socket, reinterpret_cast<sockaddr*>(&address), &length) != 0 ||
      (stream && ::listen(handles_->socket, 4) != 0))
    return;
  port_ = ntohs(address.sin_port);
}

LoopbackPeer::~LoopbackPeer() = default;

void LoopbackPeer::close() {
  close_fd(handles_->connection);
  close_fd(handles_->socket);
}

bool LoopbackPeer::accept(std::chrono::milliseconds limit) {
  if (handles_->socket < 0 || !readable_within(handles_->socket, limit)) return false;
  // Done only once a new connection waits, so a timeout leaves the earlier one in place.
  close_fd(handles_->connection);
  handles_->connection = ::accept4(handles_->socket, nullptr, nullptr, SOCK_CLOEXEC);
  return handles_->connection >= 0;
}

bool LoopbackPeer::send(std::string_view bytes) {
  // Bounded: every round writes something or ends the loop.
  while (!bytes.empty()) {
    // With MSG_NOSIGNAL a peer that has gone gives an error here instead of SIGPIPE.
    const ssize_t sent = ::send(handles_->connection, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(sent));
  }
  return true;
}

std::string LoopbackPeer::receive(std::size_t size, std::chrono::milliseconds limit) {
  std::string got;
  const auto deadline = Clock::now() + limit;
  while (got.size() < size && readable_within(handles_->connection, std::chrono::milliseconds(remaining_ms(deadline)))) {
    char buffer[256];
    // Asks for no more than is still missing, so later bytes stay queued for the next call: for a
    // size of 600 and full reads, 256, 256, then 88.
    const ssize_t length = ::recv(handles_->connection, buffer, std::min(sizeof buffer, size - got.size()), 0);
    if (length <= 0) break;
    got.append(buffer, static_cast<std::size_t>(length));
  }
  return got;
}

void LoopbackPeer::close_connection() { close_fd(handles_->connection); }

std::optional<std::string> LoopbackPeer::receive_datagram(std::chrono::milliseconds limit) {
  if (handles_->socket < 0 || !readable_within(handles_->socket, limit)) return std::nullopt;
  char buffer[9000];
  handles_->sender_length = sizeof handles_->sender;
  const ssize_t length = ::recvfrom(handles_->socket, buffer, sizeof buffer, 0,
                                    reinterpret_cast<sockaddr*>(&handles_->sender), &handles_->sender_length);
  if (length < 0) return std::nullopt;
  return std::string(buffer, static_cast<std::size_t>(length));
}

bool LoopbackPeer::answer(std::string_view bytes) {
  return ::sendto(handles_->socket, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&handles_->sender),
                  handles_->sender_length) == static_cast<ssize_t>(bytes.size());
}

}  // namespace olvio::test
