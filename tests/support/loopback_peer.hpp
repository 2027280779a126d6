// The other end of the seam's sockets in the tests that need no outside host: a
// socket of the system's own on 127.0.0.1 and a port the system picks, made without
// the seam so that a fault in it cannot hide on both ends. One implementation per
// system, loopback_peer_<os>.cpp beside this file.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace olvio::test {

enum class PeerKind { Stream, Datagram };

class LoopbackPeer {
 public:
  explicit LoopbackPeer(PeerKind kind);  // a Stream peer listens at once
  ~LoopbackPeer();
  LoopbackPeer(const LoopbackPeer&) = delete;
  LoopbackPeer& operator=(const LoopbackPeer&) = delete;

  std::uint16_t port() const { return port_; }  // 0 when the socket could not be made
  void close();                                  // then nothing listens at port()

  // Stream: the next connection within the limit, the one the calls below use.
  bool accept(std::chrono::milliseconds limit);
  bool send(std::string_view bytes);
  // Up to `size` bytes, as many as arrive within the limit.
  std::string receive(std::size_t size, std::chrono::milliseconds limit);
  void close_connection();

  // Datagram: the next one within the limit, whose sender answer() then writes to.
  std::optional<std::string> receive_datagram(std::chrono::milliseconds limit);
  bool answer(std::string_view bytes);

 private:
  struct Handles;  // per system
  std::unique_ptr<Handles> handles_;
  std::uint16_t port_ = 0;
};

}  // namespace olvio::test
