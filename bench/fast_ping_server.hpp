// A minimal HTTPS/1.1 server in C++ for telling apart where a round-trip limit
// lies: the Python simulator serves on one interpreter lock, so it caps calls/s for
// every client alike. This one answers "/api/ping" with "pong" and any other path
// with one fixed page, keep-alive, one thread per connection, on 127.0.0.1 only.
// Given a content encoding, "/br" answers the same page marked with it.
// It serves the test PKI's certificate, so the client's Verifier accepts it.
// fork_fast_server runs it in a child process.
#pragma once

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <new>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

namespace olvio::bench {

class FastPingServer {
 public:
  static constexpr int MAX_CONNECTIONS = 512;
  static constexpr std::size_t MAX_HEAD = 64 * 1024;

  // Empty error on success.
  std::string start(const std::filesystem::path& cert, const std::filesystem::path& key, std::string page,
                    std::string page_encoding = {}) {
    page_ = std::move(page);
    page_encoding_ = std::move(page_encoding);
    ctx_.reset(SSL_CTX_new(TLS_server_method()));
    if (!ctx_) return "SSL_CTX_new";
    SSL_CTX_set_min_proto_version(ctx_.get(), TLS1_2_VERSION);
    if (SSL_CTX_use_certificate_chain_file(ctx_.get(), cert.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(ctx_.get(), key.c_str(), SSL_FILETYPE_PEM) != 1)
      return "certificate or key";
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listen_fd_, 1024) != 0 ||
        ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
      return "socket";
    port_ = ntohs(address.sin_port);
    // Accepts until the process ends; the benchmark never stops it earlier.
    std::thread([this] { accept_loop(); }).detach();
    return {};
  }

  std::uint16_t port() const { return port_; }
  // Called on the connection's thread as each request head has been read.
  std::function<void(std::string_view target)> on_request;
  long handshakes() const { return handshakes_.load(); }
  long requests() const { return requests_.load(); }

 private:
  struct CtxFree {
    void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
  };

  void accept_loop() {
    for (;;) {
      const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      if (active_.load() >= MAX_CONNECTIONS) {
        ::close(fd);
        continue;
      }
      ++active_;
      std::thread([this, fd] {
        serve(fd);
        ::close(fd);
        --active_;
      }).detach();
    }
  }

  void serve(int fd) {
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    SSL* ssl = SSL_new(ctx_.get());
    if (!ssl) return;
    SSL_set_fd(ssl, fd);
    if (SSL_accept(ssl) == 1) {
      ++handshakes_;
      std::string buffer;
      char chunk[16384];
      for (;;) {
        std::size_t end;
        while ((end = buffer.find("\r\n\r\n")) == std::string::npos) {
          const int n = SSL_read(ssl, chunk, sizeof chunk);
          if (n <= 0 || buffer.size() > MAX_HEAD) goto done;
          buffer.append(chunk, static_cast<std::size_t>(n));
        }
        const std::string_view head(buffer.data(), end);
        const auto first = head.find(' ');
        const auto second = head.find(' ', first + 1);
        if (first == std::string_view::npos || second == std::string_view::npos) goto done;
        const std::string_view target = head.substr(first + 1, second - first - 1);
        const std::string_view path = target.substr(0, target.find('?'));
        const bool ping = path == "/api/ping";
        const std::string_view body = ping ? std::string_view("pong") : std::string_view(page_);
        const bool encoded = !ping && path == "/br" && !page_encoding_.empty();
        std::string answer = "HTTP/1.1 200 OK\r\nContent-Type: ";
        answer += ping ? "text/plain; charset=utf-8" : "text/html; charset=utf-8";
        if (encoded) answer += "\r\nContent-Encoding: " + page_encoding_;
        answer += "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n";
        // A large body goes out from where it is, not through a copy.
        const bool large = body.size() > 65536;
        if (!large) answer += body;
        buffer.erase(0, end + 4);  // GETs only: no body to skip
        ++requests_;
        if (on_request) on_request(target);
        if (SSL_write(ssl, answer.data(), static_cast<int>(answer.size())) <= 0) goto done;
        if (large && SSL_write(ssl, body.data(), static_cast<int>(body.size())) <= 0) goto done;
      }
    }
  done:
    SSL_shutdown(ssl);
    SSL_free(ssl);
  }

  std::unique_ptr<SSL_CTX, CtxFree> ctx_;
  std::string page_, page_encoding_;
  int listen_fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<int> active_{0};
  std::atomic<long> handshakes_{0}, requests_{0};
};

// The server in a process of its own, forked before the caller has any thread, so its
// threads and TLS work share nothing with the client's process. What the two
// processes share is one anonymous shared mapping.
struct FastServerShared {
  static constexpr std::size_t TRACE_SLOTS = 1 << 20;
  std::atomic<int> pid{0};   // the server's process
  std::atomic<int> port{0};  // 0 while starting, -1 when it failed
  std::atomic<long> handshakes{0}, requests{0};
  std::atomic<bool> tracing{false};
  // Steady-clock nanoseconds at which the request with "?k=N" arrived, by N.
  std::atomic<std::int64_t> arrived[TRACE_SLOTS];
};

inline FastServerShared* fork_fast_server(const std::filesystem::path& cert, const std::filesystem::path& key,
                                          std::string page, std::chrono::seconds lifetime,
                                          std::string page_encoding = {}) {
  void* memory = ::mmap(nullptr, sizeof(FastServerShared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (memory == MAP_FAILED) return nullptr;
  auto* shared = new (memory) FastServerShared;
  const pid_t parent = ::getpid();
  const pid_t child = ::fork();
  if (child < 0) return nullptr;
  if (child > 0) {
    shared->pid = child;
    return shared;
  }

  // Ends with the benchmark, however that ends.
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (::getppid() != parent) ::_exit(0);
  static FastPingServer server;
  server.on_request = [shared](std::string_view target) {
    if (!shared->tracing.load(std::memory_order_relaxed)) return;
    const auto k = target.find("?k=");
    if (k == std::string_view::npos) return;
    const long long n = std::strtoll(std::string(target.substr(k + 3)).c_str(), nullptr, 10);
    if (n < 0 || static_cast<std::size_t>(n) >= FastServerShared::TRACE_SLOTS) return;
    shared->arrived[n].store(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                 std::chrono::steady_clock::now().time_since_epoch())
                                 .count(),
                             std::memory_order_relaxed);
  };
  if (const std::string problem = server.start(cert, key, std::move(page), std::move(page_encoding));
      !problem.empty()) {
    shared->port = -1;
    ::_exit(1);
  }
  shared->port = server.port();
  const auto end = std::chrono::steady_clock::now() + lifetime;
  while (std::chrono::steady_clock::now() < end) {
    shared->handshakes = server.handshakes();
    shared->requests = server.requests();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ::_exit(0);
}

}  // namespace olvio::bench
