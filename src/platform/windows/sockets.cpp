#include "platform/sockets.hpp"

#include <winsock2.h>
#include <ws2tcpip.h>
#include <mstcpip.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <climits>

#include "platform/socket_address.hpp"

// mingw-w64 leaves it out of mstcpip.h.
#ifndef SIO_UDP_CONNRESET
#define SIO_UDP_CONNRESET _WSAIOW(IOC_VENDOR, 12)
#endif

namespace olvio::platform {

struct OpenSocket {
  SOCKET handle = INVALID_SOCKET;
  OpenSocket(SOCKET handle) : handle(handle) {}
  ~OpenSocket() {
    if (handle != INVALID_SOCKET) ::closesocket(handle);
  }
  OpenSocket(const OpenSocket&) = delete;
  OpenSocket& operator=(const OpenSocket&) = delete;
};

namespace {

// Not inheritable: a program the client starts gets none of its sockets.
std::optional<Socket> new_socket(int type, int protocol) {
  const SOCKET handle = ::WSASocketW(AF_INET, type, protocol, nullptr, 0, WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
  if (handle == INVALID_SOCKET) return std::nullopt;
  return Socket(new OpenSocket(handle));
}

timeval timeval_of(std::chrono::milliseconds limit) {
  const long long ms = std::clamp<long long>(limit.count(), 0, INT_MAX);
  return timeval{static_cast<long>(ms / 1000), static_cast<long>(ms % 1000 * 1000)};
}

// NB: Windows reports a failed non-blocking connect in the exception set, not the
// write set (and WSAPoll did not report it at all before Windows 10 2004), so the
// waits use select with the exception set too.
WaitResult select_one(SOCKET handle, SocketEvent event, std::chrono::milliseconds limit) {
  fd_set wanted, failed;
  FD_ZERO(&wanted);
  FD_ZERO(&failed);
  FD_SET(handle, &wanted);
  FD_SET(handle, &failed);
  timeval timeout = timeval_of(limit);
  const int ready = ::select(0, event == SocketEvent::Readable ? &wanted : nullptr,
                             event == SocketEvent::Writable ? &wanted : nullptr, &failed, &timeout);
  if (ready > 0) return WaitResult::Ready;
  if (ready == SOCKET_ERROR && ::WSAGetLastError() != WSAEINTR) return WaitResult::Failed;
  return WaitResult::NotYet;
}

}  // namespace

void start_sockets() {
  WSADATA data;
  (void)::WSAStartup(MAKEWORD(2, 2), &data);
}

void CloseSocket::operator()(OpenSocket* socket) const { delete socket; }

std::optional<Connecting> start_connect(Ipv4 ip, std::uint16_t port) {
  std::optional<Socket> socket = new_socket(SOCK_STREAM, IPPROTO_TCP);
  if (!socket) return std::nullopt;
  u_long non_blocking = 1;
  if (::ioctlsocket((*socket)->handle, FIONBIO, &non_blocking) != 0) return std::nullopt;
  const sockaddr_in address = ipv4_socket_address<sockaddr_in>(AF_INET, ip, port);
  if (::connect((*socket)->handle, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0)
    return Connecting{std::move(*socket), true};
  if (::WSAGetLastError() != WSAEWOULDBLOCK) return std::nullopt;
  return Connecting{std::move(*socket), false};
}

bool connection_made(OpenSocket& socket) {
  int error = 0;
  int length = sizeof error;
  return ::getsockopt(socket.handle, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&error), &length) == 0 &&
         error == 0;
}

WaitResult wait_for(OpenSocket& socket, SocketEvent event, std::chrono::milliseconds limit) {
  return select_one(socket.handle, event, limit);
}

// OpenSSL's socket BIO on Windows reads and writes with recv and send, and takes the
// SOCKET as an int: socket handles fit in 32 bits.
bool attach_to_ssl(ssl_st* ssl, OpenSocket& socket) {
  return SSL_set_fd(ssl, static_cast<int>(socket.handle)) == 1;
}

std::optional<Socket> open_udp_socket() {
  std::optional<Socket> socket = new_socket(SOCK_DGRAM, IPPROTO_UDP);
  if (!socket) return std::nullopt;
  // NB: by default an ICMP port-unreachable for an earlier datagram makes the next
  // receive fail with WSAECONNRESET; a closed port somewhere must not end the wait.
  BOOL report_resets = FALSE;
  DWORD returned = 0;
  (void)::WSAIoctl((*socket)->handle, SIO_UDP_CONNRESET, &report_resets, sizeof report_resets, nullptr, 0, &returned,
                   nullptr, nullptr);
  const sockaddr_in any = ipv4_socket_address<sockaddr_in>(AF_INET, Ipv4{0, 0, 0, 0}, 0);
  if (::bind((*socket)->handle, reinterpret_cast<const sockaddr*>(&any), sizeof any) != 0) return std::nullopt;
  return socket;
}

bool send_datagram(OpenSocket& socket, Ipv4 ip, std::uint16_t port, std::span<const std::uint8_t> bytes) {
  if (bytes.size() > INT_MAX) return false;
  const sockaddr_in to = ipv4_socket_address<sockaddr_in>(AF_INET, ip, port);
  return ::sendto(socket.handle, reinterpret_cast<const char*>(bytes.data()), static_cast<int>(bytes.size()), 0,
                  reinterpret_cast<const sockaddr*>(&to), sizeof to) != SOCKET_ERROR;
}

std::optional<ReceivedDatagram> receive_datagram(OpenSocket& socket, std::span<std::uint8_t> buffer,
                                                 std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  const int capacity = static_cast<int>(std::min<std::size_t>(buffer.size(), INT_MAX));
  // Bounded by the deadline; each round either returns or saw a reset to skip.
  for (;;) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    const WaitResult ready = select_one(socket.handle, SocketEvent::Readable, left);
    if (ready == WaitResult::Failed) return std::nullopt;
    if (ready == WaitResult::NotYet) continue;
    sockaddr_in from{};
    int from_length = sizeof from;
    const int length = ::recvfrom(socket.handle, reinterpret_cast<char*>(buffer.data()), capacity, 0,
                                  reinterpret_cast<sockaddr*>(&from), &from_length);
    ReceivedDatagram received;
    if (length != SOCKET_ERROR) {
      received.size = static_cast<std::size_t>(length);
    } else {
      const int error = ::WSAGetLastError();
      // A datagram longer than the buffer: its start is there, the rest dropped.
      if (error == WSAEMSGSIZE) {
        received.size = static_cast<std::size_t>(capacity);
      } else if (error == WSAECONNRESET) {
        continue;  // the ICMP report of an earlier send, not a datagram
      } else {
        return std::nullopt;
      }
    }
    if (from_length >= static_cast<int>(sizeof from) && from.sin_family == AF_INET)
      received.from_port = port_of(from);
    return received;
  }
}

}  // namespace olvio::platform
