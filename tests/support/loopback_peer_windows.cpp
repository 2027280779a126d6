/*
 * Gives a test the other side of a socket through Winsock: a loopback listener or datagram socket
 * on a port the system picks, with waits bounded by select(). Winsock must already be started in
 * the process, or socket() fails and port() stays 0. A stream test calls accept() before send()
 * and receive(), and a datagram test receive_datagram() before answer(), since the earlier call
 * sets the handle or address the later one uses.
 */
#include "support/loopback_peer.hpp"

#include <winsock2.h>
#include <ws2tcpip.h>

#include <algorithm>

namespace olvio::test {

namespace {

using Clock = std::chrono::steady_clock;

void close_socket(SOCKET& handle) {
  if (handle != INVALID_SOCKET) ::closesocket(handle);
  // The reset makes a second call do nothing, as when ~Handles() runs after close(); by then the
  // system may have given the same handle value to another socket.
  handle = INVALID_SOCKET;
}

bool readable_within(SOCKET handle, std::chrono::milliseconds limit) {
  fd_set wanted;
  FD_ZERO(&wanted);
  FD_SET(handle, &wanted);
  const long long ms = std::max<long long>(limit.count(), 0);
  // timeval splits the limit into seconds and microseconds: 1500 ms becomes 1 s and 500000 µs.
  // Winsock ignores the first argument of select().
  timeval timeout{static_cast<long>(ms / 1000), static_cast<long>(ms % 1000 * 1000)};
  return ::select(0, &wanted, nullptr, nullptr, &timeout) > 0;
}

std::chrono::milliseconds remaining(Clock::time_point deadline) {
  // A limit already used up gives 0, so select() looks once without waiting.
  return std::max(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()),
                  std::chrono::milliseconds(0));
}

}  // namespace

struct LoopbackPeer::Handles {
  SOCKET socket = INVALID_SOCKET;
  SOCKET connection = INVALID_SOCKET;
  sockaddr_in sender{};
  int sender_length = 0;
  ~Handles() {
    close_socket(connection);
    close_socket(socket);
  }
};

LoopbackPeer::LoopbackPeer(PeerKind kind) : handles_(std::make_unique<Handles>()) {
  const bool stream = kind == PeerKind::Stream;
  handles_->socket = ::socket(AF_INET, stream ? SOCK_STREAM : SOCK_DGRAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int length = sizeof address;
  if (handles_->socket == INVALID_SOCKET || ::bind(handles_->socket, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
      ::getsockname(handles_->socket, reinterpret_cast<sockaddr*>(&address), &length) != 0 ||
      (stream && ::listen(handles_->socket, 4) != 0))
    return;
  port_ = ntohs(address.sin_port);
}

LoopbackPeer::~LoopbackPeer() = default;

void LoopbackPeer::close() {
  close_socket(handles_->connection);
  close_socket(handles_->socket);
}

bool LoopbackPeer::accept(std::chrono::milliseconds limit) {
  if (handles_->socket == INVALID_SOCKET || !readable_within(handles_->socket, limit)) return false;
  close_socket(handles_->connection);
  handles_->connection = ::accept(handles_->socket, nullptr, nullptr);
  return handles_->connection != INVALID_SOCKET;
}

bool LoopbackPeer::send(std::string_view bytes) {
  // Bounded: every round writes something or ends the loop.
  while (!bytes.empty()) {
    const int sent = ::send(handles_->connection, bytes.data(), static_cast<int>(bytes.size()), 0);
    if (sent <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(sent));
  }
  return true;
}

std::string LoopbackPeer::receive(std::size_t size, std::chrono::milliseconds limit) {
  std::string got;
  const auto deadline = Clock::now() + limit;
  while (got.size() < size && readable_within(handles_->connection, remaining(deadline))) {
    char buffer[256];
    const int length = ::recv(handles_->connection, buffer, static_cast<int>(std::min(sizeof buffer, size - got.size())), 0);
    // 0 is the peer's orderly close, a negative value an error; either way the caller gets the
    // bytes read so far.
    if (length <= 0) break;
    got.append(buffer, static_cast<std::size_t>(length));
  }
  return got;
}

void LoopbackPeer::close_connection() { close_socket(handles_->connection); }

std::optional<std::string> LoopbackPeer::receive_datagram(std::chrono::milliseconds limit) {
  if (handles_->socket == INVALID_SOCKET || !readable_within(handles_->socket, limit)) return std::nullopt;
  char buffer[9000];
  // recvfrom() reads the room for the address from here and overwrites it with the length used, so
  // it is set anew for each datagram.
  handles_->sender_length = sizeof handles_->sender;
  const int length = ::recvfrom(handles_->socket, buffer, sizeof buffer, 0,
                                reinterpret_cast<sockaddr*>(&handles_->sender), &handles_->sender_length);
  // Winsock reports a datagram longer than the buffer as an error, so one over 9000 bytes gives
  // nullopt and not its first part.
  if (length < 0) return std::nullopt;
  return std::string(buffer, static_cast<std::size_t>(length));
}

bool LoopbackPeer::answer(std::string_view bytes) {
  return ::sendto(handles_->socket, bytes.data(), static_cast<int>(bytes.size()), 0,
                  reinterpret_cast<const sockaddr*>(&handles_->sender),
                  handles_->sender_length) == static_cast<int>(bytes.size());
}

}  // namespace olvio::test
