// What the seam's sockets promise on both builds, on loopback only (no other host,
// so that the Linux unit tests may run outside a namespace): the probe's connection
// and its waits, the bytes of the socket an SSL object is given, and datagrams both
// ways. The peer is the system's own socket (loopback_peer.hpp). The Windows program
// has started its sockets in main; Linux needs nothing.
#include "platform/sockets.hpp"

#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/ssl.h>

#include <array>
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "support/loopback_peer.hpp"

namespace olvio {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using test::LoopbackPeer;
using test::PeerKind;

constexpr Ipv4 LOOPBACK{127, 0, 0, 1};

// Whether a connection to ip:port is made within the limit, the probe's way.
std::optional<bool> connects_within(Ipv4 ip, std::uint16_t port, std::chrono::milliseconds limit,
                                    platform::Socket* kept = nullptr) {
  auto connecting = platform::start_connect(ip, port);
  if (!connecting) return false;
  std::optional<bool> made = true;
  if (!connecting->connected) {
    switch (platform::wait_for(*connecting->socket, platform::SocketEvent::Writable, limit)) {
      case platform::WaitResult::Ready: made = platform::connection_made(*connecting->socket); break;
      case platform::WaitResult::Failed: made = false; break;
      case platform::WaitResult::NotYet: made = std::nullopt; break;
    }
  }
  if (kept != nullptr) *kept = std::move(connecting->socket);
  return made;
}

TEST(Sockets, ConnectsToAListeningPortAndNotToAClosedOne) {
  LoopbackPeer listening(PeerKind::Stream);
  ASSERT_NE(listening.port(), 0);
  EXPECT_EQ(connects_within(LOOPBACK, listening.port(), 5s), true);

  LoopbackPeer closed(PeerKind::Stream);
  const std::uint16_t closed_port = closed.port();
  closed.close();
  EXPECT_EQ(connects_within(LOOPBACK, closed_port, 5s), false);
}

// A connection whose peer says nothing: the wait for reading ends at its limit with
// NotYet, neither early nor much later, and a zero limit at once; the peer's bytes
// then make it Ready and are what an SSL object given the socket reads from it, and
// what it writes there reaches the peer; the peer's close is seen as the end.
TEST(Sockets, WaitsEndAtTheirLimitAndTheSslObjectUsesTheConnectedSocket) {
  LoopbackPeer peer(PeerKind::Stream);
  ASSERT_NE(peer.port(), 0);
  platform::Socket socket;
  ASSERT_EQ(connects_within(LOOPBACK, peer.port(), 5s, &socket), true);
  ASSERT_TRUE(peer.accept(5s));

  auto start = Clock::now();
  EXPECT_EQ(platform::wait_for(*socket, platform::SocketEvent::Readable, 400ms), platform::WaitResult::NotYet);
  const auto took = Clock::now() - start;
  EXPECT_GE(took, 350ms);
  EXPECT_LT(took, 3s);
  start = Clock::now();
  EXPECT_EQ(platform::wait_for(*socket, platform::SocketEvent::Readable, 0ms), platform::WaitResult::NotYet);
  EXPECT_LT(Clock::now() - start, 200ms);
  EXPECT_EQ(platform::wait_for(*socket, platform::SocketEvent::Writable, 0ms), platform::WaitResult::Ready);

  ASSERT_TRUE(peer.send("ola"));
  ASSERT_EQ(platform::wait_for(*socket, platform::SocketEvent::Readable, 5s), platform::WaitResult::Ready);
  const std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> context(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
  const std::unique_ptr<SSL, decltype(&SSL_free)> ssl(SSL_new(context.get()), SSL_free);
  ASSERT_TRUE(platform::attach_to_ssl(ssl.get(), *socket));
  // The socket's own bytes, below TLS: the handshake is the Windows harness's and
  // the probe's tests' to check.
  std::array<char, 16> buffer{};
  ASSERT_EQ(BIO_read(SSL_get_rbio(ssl.get()), buffer.data(), buffer.size()), 3);
  EXPECT_EQ(std::string(buffer.data(), 3), "ola");
  ASSERT_EQ(BIO_write(SSL_get_wbio(ssl.get()), "mesa 7", 6), 6);
  EXPECT_EQ(peer.receive(6, 5s), "mesa 7");

  peer.close_connection();
  ASSERT_EQ(platform::wait_for(*socket, platform::SocketEvent::Readable, 5s), platform::WaitResult::Ready);
  EXPECT_EQ(BIO_read(SSL_get_rbio(ssl.get()), buffer.data(), buffer.size()), 0);
}

TEST(Sockets, DatagramsBothWaysWithTheSendersPortAndTheRestDropped) {
  auto socket = platform::open_udp_socket();
  ASSERT_TRUE(socket);
  LoopbackPeer peer(PeerKind::Datagram);
  ASSERT_NE(peer.port(), 0);

  const std::array<std::uint8_t, 5> query{'o', 'l', 'a', 0, 1};
  ASSERT_TRUE(platform::send_datagram(**socket, LOOPBACK, peer.port(), query));
  const auto got = peer.receive_datagram(5s);
  ASSERT_TRUE(got);
  ASSERT_EQ(got->size(), 5u);
  EXPECT_EQ(*got, std::string(query.begin(), query.end()));

  // The answer is longer than the buffer: its start is kept, the rest dropped.
  const std::string answer(100, 'r');
  ASSERT_TRUE(peer.answer(answer));
  std::array<std::uint8_t, 10> buffer{};
  const auto received = platform::receive_datagram(**socket, buffer, 3s);
  ASSERT_TRUE(received);
  EXPECT_EQ(received->size, buffer.size());
  EXPECT_EQ(received->from_port, peer.port());
  EXPECT_EQ(buffer[9], 'r');

  // Nothing more: the limit passes, and a zero limit returns at once.
  auto start = Clock::now();
  EXPECT_FALSE(platform::receive_datagram(**socket, buffer, 300ms));
  EXPECT_GE(Clock::now() - start, 250ms);
  EXPECT_LT(Clock::now() - start, 3s);
  start = Clock::now();
  EXPECT_FALSE(platform::receive_datagram(**socket, buffer, 0ms));
  EXPECT_LT(Clock::now() - start, 200ms);
}

}  // namespace
}  // namespace olvio
