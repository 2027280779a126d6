#include "discovery/mdns.hpp"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "base/build_settings.hpp"
#include "base/text.hpp"
#include "base/threads.hpp"
#include "platform/networks.hpp"
#include "platform/sockets.hpp"

namespace olvio {
namespace {

using Bytes = std::span<const std::uint8_t>;

constexpr bool labels_fit(std::string_view name) {
  for (std::size_t start = 0;;) {
    const std::size_t dot = name.find('.', start);
    const std::size_t length = (dot == std::string_view::npos ? name.size() : dot) - start;
    if (length == 0 || length > 63) return false;
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}
static_assert(labels_fit(MDNS_NAME) && MDNS_NAME.ends_with(".local"),
              "OLVIO_MDNS_NAME must be a name ending in .local with labels of 1 to 63 bytes");

std::uint16_t read_u16(Bytes bytes, std::size_t at) { return static_cast<std::uint16_t>(bytes[at] << 8 | bytes[at + 1]); }

void append_u16(std::vector<std::uint8_t>& out, std::uint16_t value) {
  out.push_back(static_cast<std::uint8_t>(value >> 8));
  out.push_back(static_cast<std::uint8_t>(value & 0xFF));
}

// "This host" (0/8), loopback (127/8), multicast (224/4) and the limited broadcast
// address: no server lives there, and probing them would only reach this computer or
// spray a group.
bool names_a_host(const Ipv4& ip) {
  return ip[0] != 0 && ip[0] != 127 && (ip[0] & 0xF0) != 224 && ip != Ipv4{255, 255, 255, 255};
}

struct ReadName {
  std::string text;  // labels joined with "."
  std::size_t next;  // where the record goes on
};

// RFC 1035 §3.1 labels with §4.1.4 compression. Pointers may go anywhere inside the
// datagram; the bound on labels plus pointers is what ends a loop.
std::optional<ReadName> read_name(Bytes datagram, std::size_t offset) {
  ReadName name{{}, 0};
  std::optional<std::size_t> after_first_pointer;
  std::size_t at = offset;
  int labels = 0;
  for (int steps = 0;; ++steps) {
    if (at >= datagram.size()) return std::nullopt;
    const std::uint8_t length = datagram[at];
    if (length == 0) {
      name.next = after_first_pointer.value_or(at + 1);
      return name;
    }
    if (steps == MDNS_NAME_STEPS) return std::nullopt;
    if (length >= 0xC0) {
      if (at + 1 >= datagram.size()) return std::nullopt;
      if (!after_first_pointer) after_first_pointer = at + 2;
      at = static_cast<std::size_t>(length & 0x3F) << 8 | datagram[at + 1];
      continue;
    }
    if (datagram.size() - at - 1 < length) return std::nullopt;
    if (labels++ > 0) name.text.push_back('.');
    // Invalid UTF-8 becomes U+FFFD, one per maximal ill-formed subpart.
    append_valid_utf8(name.text, std::string_view(reinterpret_cast<const char*>(datagram.data() + at + 1), length));
    at += 1 + length;
  }
}

// The result channel: any number of senders, one receiver with a deadline.
struct Channel {
  std::mutex mutex;
  std::condition_variable changed;
  std::deque<std::optional<Ipv4>> messages;
  int senders = 0;
  bool receiver_closed = false;
};

// One sending end; when the last one goes, a waiting receiver learns that nothing
// more will come.
struct Sender {
  std::shared_ptr<Channel> channel;

  explicit Sender(std::shared_ptr<Channel> shared) : channel(std::move(shared)) {
    std::lock_guard lock(channel->mutex);
    ++channel->senders;
  }
  Sender(Sender&&) noexcept = default;
  ~Sender() {
    if (!channel) return;
    {
      std::lock_guard lock(channel->mutex);
      --channel->senders;
    }
    channel->changed.notify_all();
  }

  void send(std::optional<Ipv4> message) const {
    {
      std::lock_guard lock(channel->mutex);
      if (channel->receiver_closed) return;  // a late answer: the branch has moved on
      channel->messages.push_back(message);
    }
    channel->changed.notify_all();
  }
};

struct Received {
  bool arrived = false;  // false: the deadline passed or every sender is gone
  std::optional<Ipv4> address;
};

Received receive_until(Channel& channel, std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(channel.mutex);
  channel.changed.wait_until(lock, deadline, [&] { return !channel.messages.empty() || channel.senders == 0; });
  if (channel.messages.empty()) return {};
  Received received{true, channel.messages.front()};
  channel.messages.pop_front();
  return received;
}

void close_receiver(Channel& channel) {
  std::lock_guard lock(channel.mutex);
  channel.receiver_closed = true;
  channel.messages.clear();
}

}  // namespace

std::uint16_t mdns_transaction_id(std::chrono::system_clock::time_point now) {
  const auto since_epoch = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch());
  if (since_epoch.count() < 0) return 0;
  return static_cast<std::uint16_t>(since_epoch.count() % 1'000'000'000 & 0xFFFF);
}

// RFC 6762 §5.1 one-shot query from an ephemeral port (§6.7: answered by unicast).
std::optional<std::vector<std::uint8_t>> build_mdns_query(std::string_view name, std::uint16_t id) {
  if (!labels_fit(name)) return std::nullopt;
  std::vector<std::uint8_t> query;
  append_u16(query, id);
  append_u16(query, 0);  // flags: standard query
  append_u16(query, 1);  // one question
  append_u16(query, 0);
  append_u16(query, 0);
  append_u16(query, 0);
  for (std::size_t start = 0; start <= name.size();) {
    const std::size_t dot = std::min(name.find('.', start), name.size());
    query.push_back(static_cast<std::uint8_t>(dot - start));
    query.insert(query.end(), name.begin() + start, name.begin() + dot);
    start = dot + 1;
  }
  query.push_back(0);
  append_u16(query, 1);  // type A
  append_u16(query, 1);  // class IN, unicast-response bit clear
  return query;
}

std::optional<Ipv4> parse_mdns_answer(Bytes datagram, std::string_view name) {
  if (datagram.size() < 12 || (datagram[2] & 0x80) == 0) return std::nullopt;
  std::size_t at = 12;
  for (std::uint16_t question = read_u16(datagram, 4); question > 0; --question) {
    const std::optional<ReadName> owner = read_name(datagram, at);
    if (!owner) return std::nullopt;
    at = owner->next + 4;  // type and class
  }
  // All three sections count: responders also send addresses as additional
  // records (RFC 6762 §6).
  const int records = read_u16(datagram, 6) + read_u16(datagram, 8) + read_u16(datagram, 10);
  for (int record = 0; record < records; ++record) {
    const std::optional<ReadName> owner = read_name(datagram, at);
    if (!owner) return std::nullopt;
    at = owner->next;
    if (datagram.size() - at < 10) return std::nullopt;  // read_name ends inside the datagram
    const std::uint16_t type = read_u16(datagram, at);
    const std::uint16_t data_length = read_u16(datagram, at + 8);
    // The class is not examined: mDNS sets its top bit for cache flush (RFC 6762 §10.2).
    if (type == 1 && data_length == 4 && equal_ignoring_ascii_case(owner->text, name)) {
      if (datagram.size() - at - 10 < 4) return std::nullopt;
      const Ipv4 address{datagram[at + 10], datagram[at + 11], datagram[at + 12], datagram[at + 13]};
      if (names_a_host(address)) return address;
    }
    at += 10 + data_length;
  }
  return std::nullopt;
}

std::optional<Ipv4> query_mdns(std::string_view name) {
  const std::optional<platform::Socket> socket = platform::open_udp_socket();
  if (!socket) return std::nullopt;
  const auto query = build_mdns_query(name, mdns_transaction_id(std::chrono::system_clock::now()));
  if (!query) return std::nullopt;
  std::uint8_t datagram[MDNS_RECEIVE_BYTES];
  for (int attempt = 0; attempt < MDNS_ATTEMPTS; ++attempt) {
    (void)platform::send_datagram(**socket, MDNS_GROUP, MDNS_PORT, *query);
    const auto listen_until = std::chrono::steady_clock::now() + MDNS_LISTEN_PER_ATTEMPT;
    // Answers come only to our own port, so a second's worth is a handful; the
    // count bound is for a peer flooding it.
    for (int received = 0; received < 1000; ++received) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(listen_until - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      const auto got = platform::receive_datagram(**socket, datagram, left);
      if (!got) break;
      // RFC 6762 §6: responders send from port 5353, unicast replies included (§6.7);
      // anything else reaching our port is not an answer.
      if (got->from_port != MDNS_PORT) continue;
      if (auto address = parse_mdns_answer(Bytes(datagram, got->size), name)) return address;
    }
  }
  return std::nullopt;
}

std::optional<Ipv4> resolve_with_system(std::string_view name) { return platform::resolve_ipv4(name); }

NameResolvers server_name_resolvers(std::string_view name) {
  return NameResolvers{
      [name = std::string(name)] { return resolve_with_system(name); },
      [name = std::string(name)] { return query_mdns(name); },
  };
}

std::optional<Ipv4> resolve_server_name(const ServerProbe& probe, std::atomic<bool>& stop, ServerSlot& slot) {
  return resolve_server_name_with(server_name_resolvers(MDNS_NAME), RESOLVE_DEADLINE, probe, stop, slot);
}

std::optional<Ipv4> resolve_server_name_with(const NameResolvers& resolvers, std::chrono::steady_clock::duration limit,
                                             const ServerProbe& probe, std::atomic<bool>& stop, ServerSlot& slot) {
  const auto channel = std::make_shared<Channel>();
  // Each thread owns its sending end, counted before it starts, so the receiver can
  // tell "not yet" from "never".
  const auto start = [&](const std::function<std::optional<Ipv4>()>& resolve) {
    // A resolver that cannot start drops its sender unused: it counts as "never".
    (void)spawn_detached([sender = Sender(channel), resolve] { sender.send(resolve()); });
  };
  start(resolvers.system);
  start(resolvers.multicast);
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::optional<Ipv4> first_resolved;
  for (int answers = 0; answers < RESOLVE_MAX_ANSWERS && !stop; ++answers) {
    const Received received = receive_until(*channel, deadline);
    if (!received.arrived) break;
    if (!received.address) continue;
    if (const std::optional<ServerAddress> found = probe(*received.address)) {
      close_receiver(*channel);
      slot.with_locked([&](std::optional<ServerAddress>& stored) {
        if (!stored) stored = found;
      });
      stop = true;
      return received.address;
    }
    if (!first_resolved) first_resolved = received.address;
  }
  close_receiver(*channel);
  return first_resolved;
}

}  // namespace olvio
