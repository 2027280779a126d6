// Sockets for discovery: the probe's TCP connection, made without blocking and then
// handed to OpenSSL, and the multicast-DNS datagrams. A Socket owns its socket and
// closes it when it goes. Waits take a time limit and never block past it; the
// callers keep the deadlines and the stop flags.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "base/ipv4.hpp"

struct ssl_st;  // OpenSSL's SSL

namespace olvio::platform {

// Once at start-up, before any thread and any other call here: Windows needs its
// socket library started (WSAStartup); nothing to do elsewhere.
void start_sockets();

struct OpenSocket;  // per platform
struct CloseSocket {
  void operator()(OpenSocket* socket) const;
};
using Socket = std::unique_ptr<OpenSocket, CloseSocket>;

struct Connecting {
  Socket socket;           // non-blocking, also once connected
  bool connected = false;  // at once; otherwise wait until Writable, then ask connection_made
};
// Starts a TCP connection to ip:port; none when no socket can be made or the
// connection failed at once.
std::optional<Connecting> start_connect(Ipv4 ip, std::uint16_t port);
// After a Writable wait on a connection being made: whether it was made (rather than
// refused or timed out by the system).
bool connection_made(OpenSocket& socket);

enum class SocketEvent { Readable, Writable };
enum class WaitResult { Ready, NotYet, Failed };
// Waits up to `limit` until the event, or an error to report, is there. NotYet: the
// time is up or a signal came first.
WaitResult wait_for(OpenSocket& socket, SocketEvent event, std::chrono::milliseconds limit);

// The connection from now on reads and writes the socket itself; the Socket still
// owns it and must outlive the SSL object.
bool attach_to_ssl(ssl_st* ssl, OpenSocket& socket);

// A UDP socket bound to 0.0.0.0 and a port the system picks.
std::optional<Socket> open_udp_socket();
// One datagram to ip:port, group addresses included; false when it could not be sent.
bool send_datagram(OpenSocket& socket, Ipv4 ip, std::uint16_t port, std::span<const std::uint8_t> bytes);
struct ReceivedDatagram {
  std::size_t size = 0;        // bytes written to the buffer, the rest of the datagram dropped
  std::uint16_t from_port = 0;  // 0 when the sender was not an IPv4 address
};
// The next datagram within `limit`; none once the limit passes (at once for a limit
// of zero) or on an error.
std::optional<ReceivedDatagram> receive_datagram(OpenSocket& socket, std::span<std::uint8_t> buffer,
                                                 std::chrono::milliseconds limit);

}  // namespace olvio::platform
