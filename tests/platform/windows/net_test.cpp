// The Windows sockets and network calls, inside the namespace net_process_test.py made: its
// loopback, dummy interfaces with the addresses in OLVIO_TEST_ADDRESSES (one left
// down), OLVIO_TEST_SILENT that never answers, and a multicast-DNS responder on
// 224.0.0.251:5353 that answers every datagram with "resposta" from port 5353, and
// a TLS server on 127.0.0.1:OLVIO_TEST_TLS_PORT that writes "ola" after the handshake.
// The loopback cases both builds promise are in tests/platform/sockets_test.cpp,
// which this program runs too.
#include <winsock2.h>
#include <ws2tcpip.h>

#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "platform/networks.hpp"
#include "platform/sockets.hpp"

namespace olvio {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr Ipv4 LOOPBACK{127, 0, 0, 1};

std::optional<Ipv4> parse(const std::string& text) {
  in_addr address{};
  if (::inet_pton(AF_INET, text.c_str(), &address) != 1) return std::nullopt;
  Ipv4 ip;
  std::memcpy(ip.data(), &address, ip.size());
  return ip;
}

std::vector<Ipv4> addresses_from(const char* variable) {
  std::vector<Ipv4> addresses;
  std::istringstream list(std::getenv(variable) != nullptr ? std::getenv(variable) : "");
  for (std::string item; std::getline(list, item, ',');)
    if (auto ip = parse(item)) addresses.push_back(*ip);
  return addresses;
}

TEST(WindowsNetworks, AdapterAddressesAreTheNamespacesUpOrNot) {
  const std::vector<Ipv4> expected = addresses_from("OLVIO_TEST_ADDRESSES");
  ASSERT_FALSE(expected.empty()) << "OLVIO_TEST_ADDRESSES";
  std::vector<Ipv4> listed = platform::interface_ipv4_addresses();
  auto sorted_expected = expected;
  std::ranges::sort(listed);
  std::ranges::sort(sorted_expected);
  EXPECT_EQ(listed, sorted_expected);
}

TEST(WindowsNetworks, SystemResolverFindsLocalhost) {
  EXPECT_EQ(platform::resolve_ipv4("localhost"), LOOPBACK);
  EXPECT_FALSE(platform::resolve_ipv4(""));
}

// An address that never answers: the wait ends at its limit with NotYet, neither
// early nor much later.
TEST(WindowsSockets, ConnectWaitToASilentAddressEndsAtItsLimit) {
  const auto silent = addresses_from("OLVIO_TEST_SILENT");
  ASSERT_EQ(silent.size(), 1u) << "OLVIO_TEST_SILENT";
  auto connecting = platform::start_connect(silent[0], 443);
  ASSERT_TRUE(connecting);
  ASSERT_FALSE(connecting->connected);
  const auto start = Clock::now();
  EXPECT_EQ(platform::wait_for(*connecting->socket, platform::SocketEvent::Writable, 400ms),
            platform::WaitResult::NotYet);
  const auto took = Clock::now() - start;
  EXPECT_GE(took, 350ms);
  EXPECT_LT(took, 3s);
  EXPECT_EQ(platform::wait_for(*connecting->socket, platform::SocketEvent::Readable, 0ms),
            platform::WaitResult::NotYet);
}

// The probe's way: OpenSSL on the non-blocking socket, each want-read or want-write
// waited for with wait_for.
TEST(WindowsSockets, TlsHandshakeAndReadOnTheAttachedSocket) {
  const char* port_text = std::getenv("OLVIO_TEST_TLS_PORT");
  ASSERT_NE(port_text, nullptr) << "OLVIO_TEST_TLS_PORT";
  auto connecting = platform::start_connect(LOOPBACK, static_cast<std::uint16_t>(std::atoi(port_text)));
  ASSERT_TRUE(connecting);
  if (!connecting->connected) {
    ASSERT_EQ(platform::wait_for(*connecting->socket, platform::SocketEvent::Writable, 5s), platform::WaitResult::Ready);
    ASSERT_TRUE(platform::connection_made(*connecting->socket));
  }
  const std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> context(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
  const std::unique_ptr<SSL, decltype(&SSL_free)> ssl(SSL_new(context.get()), SSL_free);  // no verification: not the point
  ASSERT_TRUE(platform::attach_to_ssl(ssl.get(), *connecting->socket));
  const auto deadline = Clock::now() + 10s;
  std::string got;
  // Bounded by the deadline: every round waits for the socket or ends the loop.
  for (bool handshaken = false; got.size() < 3 && Clock::now() < deadline;) {
    char buffer[16];
    const int result = handshaken ? SSL_read(ssl.get(), buffer, sizeof buffer) : SSL_connect(ssl.get());
    if (result > 0) {
      if (handshaken) got.append(buffer, static_cast<std::size_t>(result));
      handshaken = true;
      continue;
    }
    const int error = SSL_get_error(ssl.get(), result);
    ASSERT_TRUE(error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) << "SSL error " << error;
    const auto event = error == SSL_ERROR_WANT_READ ? platform::SocketEvent::Readable : platform::SocketEvent::Writable;
    ASSERT_NE(platform::wait_for(*connecting->socket, event, 1s), platform::WaitResult::Failed);
  }
  EXPECT_EQ(got, "ola");
}

// The multicast-DNS query's path: to the group address, and the unicast answer
// from port 5353 back to the socket's own port.
TEST(WindowsSockets, QueryToTheMulticastGroupGetsTheRespondersAnswer) {
  auto socket = platform::open_udp_socket();
  ASSERT_TRUE(socket);
  const std::array<std::uint8_t, 4> query{0, 0, 0, 0};
  ASSERT_TRUE(platform::send_datagram(**socket, Ipv4{224, 0, 0, 251}, 5353, query));
  std::array<std::uint8_t, 64> buffer{};
  const auto received = platform::receive_datagram(**socket, buffer, 5s);
  ASSERT_TRUE(received) << "no answer from the responder";
  EXPECT_EQ(received->from_port, 5353);
  EXPECT_EQ(std::string(buffer.begin(), buffer.begin() + received->size), "resposta");
}

}  // namespace
}  // namespace olvio

int main(int argc, char** argv) {
  olvio::platform::start_sockets();
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
