/*
 * Provides IPv4 sockets for TCP connections handed to OpenSSL and for UDP datagrams, each owned by
 * an OpenSocket that closes it when dropped. A TCP connection is made without blocking:
 * start_connect, then wait_for until writable, then connection_made for the outcome. UDP sockets
 * do block, so receive_datagram bounds its wait with a socket timeout instead.
 */
#include "platform/sockets.hpp"

#include <netinet/in.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>
#include <cerrno>
#include <climits>

#include "platform/linux/file_descriptor.hpp"
#include "platform/socket_address.hpp"

namespace olvio::platform {

struct OpenSocket {
  UniqueFd fd;
};

namespace {

std::optional<Socket> new_socket(int type) {
  // SOCK_CLOEXEC marks the descriptor at creation, leaving no moment when a child spawned by
  // another thread could inherit it.
  UniqueFd fd(::socket(AF_INET, type | SOCK_CLOEXEC, 0));
  if (!fd) return std::nullopt;
  return Socket(new OpenSocket{std::move(fd)});
}

void set_receive_limit(int fd, std::chrono::milliseconds limit) {
  // For example, 2500 ms becomes 2 s and 500 * 1000 = 500000 microseconds.
  const timeval timeout{static_cast<time_t>(limit.count() / 1000), static_cast<suseconds_t>(limit.count() % 1000 * 1000)};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
}

}  // namespace

void start_sockets() {}

void CloseSocket::operator()(OpenSocket* socket) const { delete socket; }

std::optional<Connecting> start_connect(Ipv4 ip, std::uint16_t port) {
  std::optional<Socket> socket = new_socket(SOCK_STREAM | SOCK_NONBLOCK);
  if (!socket) return std::nullopt;
  const sockaddr_in address = ipv4_socket_address<sockaddr_in>(AF_INET, ip, port);
  if (::connect((*socket)->fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0)
    return Connecting{std::move(*socket), true};
  // EINPROGRESS is the usual answer of a non-blocking connect; the false returned below tells the
  // caller that the connection is still pending.
  if (errno != EINPROGRESS) return std::nullopt;
  return Connecting{std::move(*socket), false};
}

// Ask only after wait_for has reported the socket writable: SO_ERROR is also 0 while the
// connection is still pending. Reading it clears the error, so a second call may not see the
// failure.
bool connection_made(OpenSocket& socket) {
  int error = 0;
  socklen_t length = sizeof error;
  return ::getsockopt(socket.fd.get(), SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0;
}

WaitResult wait_for(OpenSocket& socket, SocketEvent event, std::chrono::milliseconds limit) {
  pollfd entry{socket.fd.get(), static_cast<short>(event == SocketEvent::Readable ? POLLIN : POLLOUT), 0};
  // A negative limit becomes 0, because poll takes a negative timeout as no limit.
  const int ready = ::poll(&entry, 1, static_cast<int>(std::clamp<long long>(limit.count(), 0, INT_MAX)));
  if (ready > 0) return WaitResult::Ready;
  if (ready < 0 && errno != EINTR) return WaitResult::Failed;
  // An interrupted wait also counts as NotYet, so this can come back before the limit has passed.
  return WaitResult::NotYet;
}

// NB: OpenSSL's socket BIO writes with write(2), so a peer that has gone raises
// SIGPIPE; the program ignores it from start-up on (ignore_broken_pipes).
bool attach_to_ssl(ssl_st* ssl, OpenSocket& socket) { return SSL_set_fd(ssl, socket.fd.get()) == 1; }

std::optional<Socket> open_udp_socket() {
  std::optional<Socket> socket = new_socket(SOCK_DGRAM);
  if (!socket) return std::nullopt;
  const sockaddr_in any = ipv4_socket_address<sockaddr_in>(AF_INET, Ipv4{0, 0, 0, 0}, 0);
  // Port 0 lets the system choose a free one.
  if (::bind((*socket)->fd.get(), reinterpret_cast<const sockaddr*>(&any), sizeof any) != 0) return std::nullopt;
  return socket;
}

bool send_datagram(OpenSocket& socket, Ipv4 ip, std::uint16_t port, std::span<const std::uint8_t> bytes) {
  const sockaddr_in to = ipv4_socket_address<sockaddr_in>(AF_INET, ip, port);
  return ::sendto(socket.fd.get(), bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to) >= 0;
}

std::optional<ReceivedDatagram> receive_datagram(OpenSocket& socket, std::span<std::uint8_t> buffer,
                                                 std::chrono::milliseconds limit) {
  // NB: a zero SO_RCVTIMEO would wait forever.
  if (limit.count() <= 0) return std::nullopt;
  set_receive_limit(socket.fd.get(), limit);
  sockaddr_in from{};
  socklen_t from_length = sizeof from;
  // A datagram longer than buffer is cut to fit and its rest is lost. A timeout, an interruption
  // and an error all end as nullopt; an empty datagram is a valid result of length 0.
  const ssize_t length = ::recvfrom(socket.fd.get(), buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&from),
                                    &from_length);
  if (length < 0) return std::nullopt;
  ReceivedDatagram received{static_cast<std::size_t>(length), 0};
  if (from_length >= sizeof from && from.sin_family == AF_INET) received.from_port = port_of(from);
  return received;
}

}  // namespace olvio::platform
