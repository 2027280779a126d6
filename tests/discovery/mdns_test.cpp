#include "discovery/mdns.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <net/if.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>

#include "support/child_process.hpp"
#include "discovery/networks.hpp"

namespace olvio {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;
using Clock = std::chrono::steady_clock;

constexpr std::string_view NAME = "olvio-servidor.local";
constexpr Ipv4 SERVER{192, 168, 77, 3};

// Hand-built DNS messages.

Bytes operator+(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}
Bytes u16(int value) { return {static_cast<std::uint8_t>(value >> 8), static_cast<std::uint8_t>(value & 0xFF)}; }
Bytes text(std::string_view s) { return Bytes(s.begin(), s.end()); }
// Length-prefixed labels without the terminating zero, so a pointer can follow.
Bytes labels(std::string_view dotted) {
  Bytes out;
  for (std::size_t start = 0; start <= dotted.size();) {
    const std::size_t dot = std::min(dotted.find('.', start), dotted.size());
    out = out + Bytes{static_cast<std::uint8_t>(dot - start)} + text(dotted.substr(start, dot - start));
    start = dot + 1;
  }
  return out;
}
Bytes name(std::string_view dotted) { return labels(dotted) + Bytes{0}; }
Bytes pointer(int offset) { return {static_cast<std::uint8_t>(0xC0 | offset >> 8), static_cast<std::uint8_t>(offset & 0xFF)}; }
Bytes header(int questions, int answers, int authority = 0, int additional = 0, int flags = 0x8400) {
  return u16(0) + u16(flags) + u16(questions) + u16(answers) + u16(authority) + u16(additional);
}
Bytes question(const Bytes& owner) { return owner + u16(1) + u16(1); }
Bytes record(const Bytes& owner, int type, int klass, const Bytes& data, int length = -1) {
  return owner + u16(type) + u16(klass) + Bytes{0, 0, 0, 120} + u16(length < 0 ? int(data.size()) : length) + data;
}
Bytes a_record(const Bytes& owner, const Ipv4& ip = SERVER) { return record(owner, 1, 1, Bytes(ip.begin(), ip.end())); }
std::string repeated_labels(int count) {
  std::string dotted = "a";
  for (int i = 1; i < count; ++i) dotted += ".a";
  return dotted;
}

TEST(MdnsQuery, IsTheOneAQuestionForTheNameUncompressed) {
  const Bytes expected = Bytes{0xBE, 0xEF, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0} +  //
                         Bytes{14} + text("olvio-servidor") + Bytes{5} + text("local") + Bytes{0} +  //
                         Bytes{0, 1, 0, 1};
  EXPECT_EQ(build_mdns_query(NAME, 0xBEEF), expected);

  const std::string label63(63, 'x');
  EXPECT_EQ(build_mdns_query(label63 + ".local", 0)->size(), 12u + 1 + 63 + 1 + 5 + 1 + 4);
  for (const std::string& bad : std::vector<std::string>{"", "olvio..local", "olvio.local.", ".local", label63 + "x.local"})
    EXPECT_FALSE(build_mdns_query(bad, 0)) << bad;
}

TEST(MdnsQuery, TransactionIdIsTheLowBitsOfTheNanosecondsWithinTheSecond) {
  using std::chrono::system_clock;
  const system_clock::time_point at = system_clock::time_point{} + std::chrono::seconds(1'700'000'007) +
                                      std::chrono::duration_cast<system_clock::duration>(std::chrono::nanoseconds(0x1234567));
  EXPECT_EQ(mdns_transaction_id(at), 0x4567);
  EXPECT_EQ(mdns_transaction_id(system_clock::time_point{} - std::chrono::nanoseconds(5)), 0);
}

struct AnswerCase {
  const char* what;
  Bytes datagram;
  std::optional<Ipv4> expected;
  std::string name = std::string(NAME);
};

TEST(MdnsAnswer, Table) {
  const Bytes owner = name(NAME);
  const Ipv4 other{10, 0, 0, 9};
  const Bytes aaaa_data(16, 0xFE);
  const std::string upper_63 = repeated_labels(63), upper_64 = repeated_labels(64);
  const AnswerCase cases[] = {
      {"plain answer", header(0, 1) + a_record(owner), SERVER},
      {"query, not a response", header(0, 1, 0, 0, 0) + a_record(owner), std::nullopt},
      {"shorter than a header", Bytes{0, 0, 0x84, 0, 0, 0, 0, 1, 0, 0, 0}, std::nullopt},
      {"header only", header(0, 0), std::nullopt},
      {"answer after the question", header(1, 1) + question(owner) + a_record(owner), SERVER},
      {"two questions, the second compressed",
       header(2, 1) + question(owner) + question(pointer(12)) + a_record(pointer(12)), SERVER},
      {"owner a pointer to the question", header(1, 1) + question(owner) + a_record(pointer(12)), SERVER},
      {"owner a label then a pointer",  // "local" of the question starts at 12 + 6
       header(1, 1) + question(name("other.local")) + a_record(labels("olvio-servidor") + pointer(12 + 6)), SERVER},
      {"pointer to a pointer", header(1, 2) + question(owner) + record(pointer(12), 16, 1, Bytes{3, 'a', 'b', 'c'}) +
                                   a_record(pointer(12 + int(owner.size()) + 4)),
       SERVER},
      {"letter case differs", header(0, 1) + a_record(name("OLVIO-Servidor.LOCAL")), SERVER},
      {"only ASCII letters fold", header(0, 1) + a_record(name("olvio\rservidor.local")), std::nullopt},
      {"cache-flush class", header(0, 1) + record(owner, 1, 0x8001, {192, 168, 77, 3}), SERVER},
      {"class not examined", header(0, 1) + record(owner, 1, 3, {192, 168, 77, 3}), SERVER},
      {"AAAA skipped, then A", header(0, 2) + record(owner, 28, 0x8001, aaaa_data) + a_record(owner), SERVER},
      {"AAAA only", header(0, 1) + record(owner, 28, 1, aaaa_data), std::nullopt},
      {"other type with four bytes", header(0, 1) + record(owner, 16, 1, {3, 'a', 'b', 'c'}), std::nullopt},
      {"A of the wrong length skipped by its length",
       header(0, 2) + record(owner, 1, 1, Bytes(8, 7)) + a_record(owner), SERVER},
      {"other names skipped",
       header(0, 3) + a_record(name("olvio-servidor2.local"), other) + a_record(name("servidor.local"), other) +
           a_record(owner),
       SERVER},
      {"name with an extra label", header(0, 1) + a_record(name("olvio-servidor.local.lan"), other), std::nullopt},
      {"in the authority section", header(0, 0, 1, 0) + a_record(owner), SERVER},
      {"in the additional section", header(0, 1, 0, 1) + record(owner, 28, 1, aaaa_data) + a_record(owner), SERVER},
      {"first match wins", header(0, 2) + a_record(owner) + a_record(owner, other), SERVER},
      {"a match ends the reading before a broken record", header(0, 2) + a_record(owner) + Bytes{0xC0}, SERVER},
      {"more records counted than present", header(0, 3) + a_record(name("x.local"), other), std::nullopt},
      {"fixed part truncated", header(0, 1) + owner + u16(1) + u16(1) + Bytes{0, 0, 0, 120, 0}, std::nullopt},
      {"data truncated", header(0, 1) + record(owner, 1, 1, {192, 168, 77}, 4), std::nullopt},
      {"label runs past the end", header(0, 1) + Bytes{14} + text("olvio-servid"), std::nullopt},
      {"pointer loop in the question", header(1, 1) + pointer(12) + u16(1) + u16(1) + a_record(owner), std::nullopt},
      {"two pointers pointing at each other", header(0, 1) + pointer(14) + pointer(12) + u16(1), std::nullopt},
      {"pointer past the end", header(0, 1) + a_record(pointer(0x3FF)), std::nullopt},
      {"pointer cut after its first byte", header(0, 1) + Bytes{0xC0}, std::nullopt},
      {"63 labels", header(0, 1) + a_record(name(upper_63)), SERVER, upper_63},
      {"64 labels", header(0, 1) + a_record(name(upper_64)), std::nullopt, upper_64},
      {"61 labels and a pointer to one more: 63 steps",
       header(1, 1) + question(name("a")) + a_record(labels(repeated_labels(61)) + pointer(12)), SERVER,
       repeated_labels(62)},
      {"62 labels and a pointer to one more: 64 steps",
       header(1, 1) + question(name("a")) + a_record(labels(repeated_labels(62)) + pointer(12)), std::nullopt,
       repeated_labels(63)},
      {"a byte of 64 to 191 is a label length",
       header(0, 2) + record(name(std::string(100, 'z') + ".local"), 16, 1, {}) + a_record(owner), SERVER},
      {"valid UTF-8 kept as it is", header(0, 1) + a_record(name("servidor-\xC3\xA9.local")), SERVER,
       "servidor-\xC3\xA9.local"},
      {"invalid UTF-8 reads as U+FFFD",
       header(0, 1) + a_record(Bytes{6} + text("olvio\xFF") + name("local")), SERVER, "olvio\xEF\xBF\xBD.local"},
      {"invalid UTF-8 is not its raw bytes",
       header(0, 1) + a_record(Bytes{6} + text("olvio\xFF") + name("local")), std::nullopt, "olvio\xFF.local"},
  };
  for (const AnswerCase& c : cases) {
    EXPECT_EQ(parse_mdns_answer(c.datagram, c.name), c.expected) << c.what;
  }
  EXPECT_FALSE(parse_mdns_answer(*build_mdns_query(NAME, 1), NAME)) << "our own query echoed back";
}

// "This host", loopback, multicast and the broadcast address name no server: such a
// record is passed over like one for another name.
TEST(MdnsAnswer, AddressesThatNameNoServerArePassedOver) {
  const Bytes owner = name(NAME);
  struct Row {
    Ipv4 address;
    bool usable;
  };
  const Row rows[] = {
      {{0, 0, 0, 0}, false},         {{0, 255, 255, 255}, false},   {{127, 0, 0, 1}, false},
      {{127, 255, 255, 254}, false}, {{224, 0, 0, 251}, false},     {{239, 255, 255, 255}, false},
      {{255, 255, 255, 255}, false}, {{1, 0, 0, 0}, true},          {{126, 255, 255, 255}, true},
      {{128, 0, 0, 1}, true},        {{223, 255, 255, 255}, true},  {{240, 0, 0, 1}, true},
      {{255, 255, 255, 254}, true},  {{192, 168, 77, 255}, true},   {{10, 0, 0, 0}, true},
  };
  for (const Row& row : rows) {
    const std::string what = format_ipv4(row.address);
    EXPECT_EQ(parse_mdns_answer(header(0, 1) + a_record(owner, row.address), NAME),
              row.usable ? std::optional(row.address) : std::nullopt)
        << what;
    // Passed over, not the end of the reading: a later record still counts.
    EXPECT_EQ(parse_mdns_answer(header(0, 2) + a_record(owner, row.address) + a_record(owner), NAME),
              row.usable ? row.address : SERVER)
        << what << " then " << format_ipv4(SERVER);
  }
}

// resolve_server_name_with over stand-in resolvers and probes.

struct ResolveCase {
  const char* what;
  std::optional<Ipv4> system;
  std::optional<Ipv4> multicast;
  std::chrono::milliseconds multicast_delay;  // the system resolver answers at once
  std::vector<Ipv4> accepting;
  std::optional<Ipv4> returned;
  std::vector<Ipv4> probed;
  bool stored;  // the slot holds the returned address on 443 and stop is set
};

std::function<std::optional<Ipv4>()> answer_after(std::chrono::milliseconds delay, std::optional<Ipv4> ip) {
  return [delay, ip] {
    std::this_thread::sleep_for(delay);
    return ip;
  };
}

TEST(ResolveServerName, ProbesUpToTwoAnswersAndStoresTheAcceptedOne) {
  const Ipv4 a{192, 168, 77, 40}, b{10, 1, 2, 3};
  const ResolveCase cases[] = {
      {"no answer from either", std::nullopt, std::nullopt, 0ms, {}, std::nullopt, {}, false},
      {"the same silent address twice", a, a, 0ms, {}, a, {a, a}, false},
      {"two silent addresses: the first is kept", a, b, 100ms, {}, a, {a, b}, false},
      {"silent, then accepted", a, b, 100ms, {b}, b, {a, b}, true},
      {"accepted first: the second is not awaited", a, b, 100ms, {a}, a, {a}, true},
      {"only the multicast query answers", std::nullopt, b, 0ms, {b}, b, {b}, true},
  };
  for (const ResolveCase& c : cases) {
    std::vector<Ipv4> probed;
    const ServerProbe probe = [&](Ipv4 ip) -> std::optional<ServerAddress> {
      probed.push_back(ip);
      if (std::find(c.accepting.begin(), c.accepting.end(), ip) == c.accepting.end()) return std::nullopt;
      return ServerAddress{ip, 443};
    };
    std::atomic<bool> stop{false};
    ServerSlot slot;
    const auto started = Clock::now();
    const auto returned = resolve_server_name_with({answer_after(0ms, c.system), answer_after(c.multicast_delay, c.multicast)},
                                                   RESOLVE_DEADLINE, probe, stop, slot);
    EXPECT_LT(Clock::now() - started, 2s) << c.what << ": both answers were in, nothing left to wait for";
    EXPECT_EQ(returned, c.returned) << c.what;
    EXPECT_EQ(probed, c.probed) << c.what;
    EXPECT_EQ(stop.load(), c.stored) << c.what;
    EXPECT_EQ(slot.copy(), c.stored ? std::optional(ServerAddress{*c.returned, 443}) : std::nullopt) << c.what;
  }
}

TEST(ResolveServerName, StopFlagAndSlotAreSharedWithTheScan) {
  const Ipv4 a{192, 168, 77, 40}, b{10, 1, 2, 3};
  const ServerAddress scans{Ipv4{192, 168, 77, 150}, 8443};
  std::vector<Ipv4> probed;
  const ServerProbe accept_all = [&](Ipv4 ip) -> std::optional<ServerAddress> {
    probed.push_back(ip);
    return ServerAddress{ip, 443};
  };
  const NameResolvers both{answer_after(0ms, a), answer_after(50ms, b)};

  {  // the scan already stopped it: no probe at all
    std::atomic<bool> stop{true};
    ServerSlot slot(scans);
    EXPECT_EQ(resolve_server_name_with(both, RESOLVE_DEADLINE, accept_all, stop, slot), std::nullopt);
    EXPECT_TRUE(probed.empty());
    EXPECT_EQ(slot.copy(), scans);
  }
  {  // the scan stored first but has not set the flag yet: the slot keeps its server
    std::atomic<bool> stop{false};
    ServerSlot slot(scans);
    EXPECT_EQ(resolve_server_name_with(both, RESOLVE_DEADLINE, accept_all, stop, slot), a);
    EXPECT_EQ(slot.copy(), scans);
    EXPECT_TRUE(stop);
  }
  {  // the scan stops during the first probe: the second answer is not probed
    probed.clear();
    std::atomic<bool> stop{false};
    ServerSlot slot;
    const ServerProbe silent_while_scan_stops = [&](Ipv4 ip) -> std::optional<ServerAddress> {
      probed.push_back(ip);
      stop = true;
      return std::nullopt;
    };
    EXPECT_EQ(resolve_server_name_with(both, RESOLVE_DEADLINE, silent_while_scan_stops, stop, slot), a);
    EXPECT_EQ(probed, std::vector<Ipv4>{a});
    EXPECT_EQ(slot.copy(), std::nullopt);
  }
}

TEST(ResolveServerName, GivesUpAtTheDeadlineWhileAResolverStillWaits) {
  const Ipv4 late{192, 168, 77, 40};
  int probes = 0;
  const ServerProbe probe = [&](Ipv4) -> std::optional<ServerAddress> { return ++probes, std::nullopt; };
  std::atomic<bool> stop{false};
  ServerSlot slot;
  const auto started = Clock::now();
  // The late answer arrives after the branch is gone and is dropped.
  EXPECT_EQ(resolve_server_name_with({answer_after(1500ms, late), answer_after(0ms, std::nullopt)}, 300ms, probe, stop,
                                     slot),
            std::nullopt);
  const auto took = Clock::now() - started;
  EXPECT_GE(took, 290ms);
  EXPECT_LT(took, 1200ms);
  EXPECT_EQ(probes, 0);
}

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
