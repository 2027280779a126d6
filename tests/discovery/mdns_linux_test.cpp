// The mDNS cases that need the Linux build: network namespaces, a veth pair and
// POSIX sockets for the responder.
#include "discovery/mdns.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <net/if.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>

#include "discovery/mdns_messages.hpp"
#include "discovery/networks.hpp"
#include "support/child_process.hpp"

namespace olvio {
namespace {

using namespace std::chrono_literals;
using namespace test;
using Clock = std::chrono::steady_clock;

// query_mdns and local_networks for real, on a veth pair between two network
// namespaces of the test's own: nothing reaches the host's interfaces.

ino_t net_namespace_of(const char* path) {
  struct stat info{};
  return ::stat(path, &info) == 0 ? info.st_ino : 0;
}

// A thread that moves into a new, empty network namespace and runs what it is
// given there. Sockets keep the namespace they were made in.
class NamespaceThread {
 public:
  NamespaceThread() : thread_([this] { body(); }) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, 10s, [&] { return tid_ != 0; });
  }
  ~NamespaceThread() {
    {
      std::lock_guard lock(mutex_);
      quit_ = true;
    }
    changed_.notify_all();
  }

  bool isolated() const { return isolated_; }
  pid_t tid() const { return tid_; }

  template <class F>
  auto submit(F fn) {
    auto task = std::make_shared<std::packaged_task<decltype(fn())()>>(std::move(fn));
    auto result = task->get_future();
    {
      std::lock_guard lock(mutex_);
      tasks_.push_back([task] { (*task)(); });
    }
    changed_.notify_all();
    return result;
  }
  template <class F>
  auto run(F fn) {
    auto result = submit(std::move(fn));
    if (result.wait_for(30s) != std::future_status::ready) {
      std::fprintf(stderr, "namespace task did not finish\n");
      std::abort();  // it still refers to the caller's frame
    }
    return result.get();
  }

 private:
  void body() {
    const ino_t before = net_namespace_of("/proc/self/ns/net");
    const bool moved = ::unshare(CLONE_NEWNET) == 0 && net_namespace_of("/proc/thread-self/ns/net") != before;
    {
      std::lock_guard lock(mutex_);
      isolated_ = moved && only_loopback();
      tid_ = ::gettid();
    }
    changed_.notify_all();
    if (!isolated_) return;  // never run anything outside a namespace of our own
    const auto end_of_life = Clock::now() + 120s;
    for (;;) {
      std::unique_lock lock(mutex_);
      if (!changed_.wait_until(lock, end_of_life, [&] { return quit_ || !tasks_.empty(); }) || quit_) return;
      auto task = std::move(tasks_.front());
      tasks_.pop_front();
      lock.unlock();
      task();
    }
  }
  static bool only_loopback() {
    struct if_nameindex* names = ::if_nameindex();
    if (names == nullptr) return false;
    const bool only_lo = names[0].if_name != nullptr && std::string_view(names[0].if_name) == "lo" &&
                         names[1].if_name == nullptr;
    ::if_freenameindex(names);
    return only_lo;
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::function<void()>> tasks_;
  bool quit_ = false;
  bool isolated_ = false;
  pid_t tid_ = 0;
  std::jthread thread_;  // last: joined before the members it uses go
};

// `ip ARGS`, in the calling thread's network namespace.
bool ip(std::vector<std::string> args) {
  const char* program = ::access("/usr/sbin/ip", X_OK) == 0 ? "/usr/sbin/ip" : "/sbin/ip";
  args.insert(args.begin(), program);
  return test::spawn_process(std::move(args)).wait(5s) == 0;
}

struct SeenQuery {
  Bytes bytes;
  Clock::time_point at;
};

// One datagram for the querier, from the responder's port 5353 or from another one.
struct Reply {
  Bytes bytes;
  bool from_other_port = false;
  Reply(Bytes datagram, bool other = false) : bytes(std::move(datagram)), from_other_port(other) {}  // NOLINT
};
using Replies = std::function<std::vector<Reply>(int, const Bytes&)>;

// Receives queries on the responder socket and sends back what `replies` gives
// for the k-th one (from 1), until `quit` is set or `limit` has passed.
std::vector<SeenQuery> respond(int fd, int other_fd, const Replies& replies, const std::atomic<bool>& quit,
                               std::chrono::milliseconds limit) {
  std::vector<SeenQuery> seen;
  const auto end = Clock::now() + limit;
  while (!quit && Clock::now() < end && seen.size() < 16) {
    pollfd readable{fd, POLLIN, 0};
    if (::poll(&readable, 1, 20) <= 0) continue;
    std::uint8_t buffer[1500];
    sockaddr_in from{};
    socklen_t from_length = sizeof from;
    const ssize_t n = ::recvfrom(fd, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &from_length);
    if (n < 0) continue;
    seen.push_back({Bytes(buffer, buffer + n), Clock::now()});
    for (const Reply& reply : replies(int(seen.size()), seen.back().bytes))
      ::sendto(reply.from_other_port ? other_fd : fd, reply.bytes.data(), reply.bytes.size(), 0,
               reinterpret_cast<const sockaddr*>(&from), from_length);
  }
  return seen;
}

class PrivateLink : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (::geteuid() != 0) return;
    client_ = new NamespaceThread;
    peer_ = new NamespaceThread;
    if (!client_->isolated() || !peer_->isolated()) return;
    const std::string peer_tid = std::to_string(peer_->tid());
    // 192.168.77.20 shares a /24 with .10; 169.254/16 and loopback are never networks.
    const bool client_ready = client_->run([&] {
      return ip({"link", "add", "va", "type", "veth", "peer", "name", "vb", "netns", peer_tid}) &&
             ip({"addr", "add", "192.168.77.10/24", "dev", "va"}) && ip({"addr", "add", "10.20.30.40/8", "dev", "va"}) &&
             ip({"addr", "add", "192.168.77.20/24", "dev", "va"}) &&
             ip({"addr", "add", "169.254.7.7/16", "dev", "va"}) && ip({"link", "set", "lo", "up"}) &&
             ip({"link", "set", "va", "up"}) && ip({"route", "add", "224.0.0.0/4", "dev", "va"});
    });
    if (!client_ready) return;
    const auto bound_udp = [](std::uint16_t number) {
      const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      sockaddr_in port{};
      port.sin_family = AF_INET;
      port.sin_port = htons(number);
      if (fd >= 0 && ::bind(fd, reinterpret_cast<const sockaddr*>(&port), sizeof port) == 0) return fd;
      if (fd >= 0) ::close(fd);
      return -1;
    };
    responder_fd_ = peer_->run([] {
      if (!ip({"addr", "add", "192.168.77.3/24", "dev", "vb"}) || !ip({"link", "set", "vb", "up"})) return -1;
      const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      sockaddr_in port{};
      port.sin_family = AF_INET;
      port.sin_port = htons(MDNS_PORT);
      ip_mreq group{};
      std::memcpy(&group.imr_multiaddr, MDNS_GROUP.data(), 4);
      std::memcpy(&group.imr_interface, SERVER.data(), 4);
      if (fd < 0 || ::bind(fd, reinterpret_cast<const sockaddr*>(&port), sizeof port) != 0 ||
          ::setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &group, sizeof group) != 0) {
        if (fd >= 0) ::close(fd);
        return -1;
      }
      return fd;
    });
    other_fd_ = peer_->run([&] { return bound_udp(MDNS_PORT + 1); });
  }
  static void TearDownTestSuite() {
    if (responder_fd_ >= 0) ::close(responder_fd_);
    if (other_fd_ >= 0) ::close(other_fd_);
    delete client_;
    delete peer_;
  }
  void SetUp() override {
    if (responder_fd_ < 0 || other_fd_ < 0)
      GTEST_SKIP() << "needs root to build two network namespaces and a veth pair";
  }

  // query_mdns on the client side while the peer answers with `replies`.
  std::pair<std::optional<Ipv4>, std::vector<SeenQuery>> query(const Replies& replies, Clock::duration& took) {
    std::atomic<bool> quit{false};
    auto seen = peer_->submit([&] { return respond(responder_fd_, other_fd_, replies, quit, 8s); });
    const auto started = Clock::now();
    const auto found = client_->run([] { return query_mdns(NAME); });
    took = Clock::now() - started;
    std::this_thread::sleep_for(300ms);  // room for a query that should not come
    quit = true;
    return {found, seen.get()};
  }

  static inline NamespaceThread* client_ = nullptr;
  static inline NamespaceThread* peer_ = nullptr;
  static inline int responder_fd_ = -1;
  static inline int other_fd_ = -1;  // the peer's port 5354
};

void expect_our_query(const std::vector<SeenQuery>& seen) {
  for (const SeenQuery& q : seen) {
    ASSERT_GE(q.bytes.size(), 2u);
    EXPECT_EQ(q.bytes, build_mdns_query(NAME, static_cast<std::uint16_t>(q.bytes[0] << 8 | q.bytes[1])));
    EXPECT_EQ(q.bytes, seen.front().bytes) << "one message, sent again";
  }
  for (std::size_t i = 1; i < seen.size(); ++i) {
    EXPECT_GT(seen[i].at - seen[i - 1].at, 950ms) << "query " << i + 1;
    EXPECT_LT(seen[i].at - seen[i - 1].at, 1600ms) << "query " << i + 1;
  }
}

TEST_F(PrivateLink, QueryMdnsDropsWhatDoesNotMatchAndTakesTheAnswer) {
  const Bytes owner = name(NAME);
  Clock::duration took{};
  const auto [found, seen] = query(
      [&](int k, const Bytes&) -> std::vector<Reply> {
        if (k == 1)
          return {header(0, 1, 0, 0, 0) + a_record(owner, {10, 0, 0, 1}),      // not a response
                  header(0, 1) + record(owner, 28, 0x8001, Bytes(16, 0xFE)),  // AAAA
                  header(0, 1) + a_record(name("outro.local"), {10, 0, 0, 2})};
        // The transaction identifier is not examined.
        return {header(1, 1) + question(name("OLVIO-SERVIDOR.local")) + a_record(pointer(12))};
      },
      took);
  EXPECT_EQ(found, SERVER);
  ASSERT_EQ(seen.size(), 2u);
  expect_our_query(seen);
  EXPECT_GT(took, 950ms);
  // Well short of the four attempts' 4 s; loose, as a loaded machine delays the start.
  EXPECT_LT(took, 3000ms);
}

// RFC 6762 §6: responses come from port 5353. A good answer from any other port, or
// one naming loopback, is not taken; the listening goes on.
TEST_F(PrivateLink, QueryMdnsTakesAnswersFromPort5353Only) {
  const Bytes owner = name(NAME);
  const Ipv4 elsewhere{192, 168, 77, 99};
  Clock::duration took{};
  const auto [found, seen] = query(
      [&](int k, const Bytes&) -> std::vector<Reply> {
        const Reply stray{header(0, 1) + a_record(owner, elsewhere), true};
        if (k == 1) return {stray, header(0, 1) + a_record(owner, {127, 0, 0, 1})};
        return {stray, header(0, 1) + a_record(owner)};
      },
      took);
  EXPECT_EQ(found, SERVER);
  ASSERT_EQ(seen.size(), 2u);
  expect_our_query(seen);
}

TEST_F(PrivateLink, QueryMdnsSendsFourQueriesOneSecondApartThenGivesUp) {
  Clock::duration took{};
  const auto [found, seen] = query([](int, const Bytes&) { return std::vector<Reply>{}; }, took);
  EXPECT_EQ(found, std::nullopt);
  EXPECT_EQ(seen.size(), 4u);
  expect_our_query(seen);
  EXPECT_GT(took, 3950ms);
  EXPECT_LT(took, 4600ms);
}

TEST_F(PrivateLink, LocalNetworksComeFromTheInterfaces) {
  const auto networks = client_->run([] { return local_networks(); });
  EXPECT_EQ(networks, (std::vector<Ipv4>{{192, 168, 77, 10}, {10, 20, 30, 40}}));
}

}  // namespace
}  // namespace olvio
