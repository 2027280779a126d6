/*
 * Exercises the mDNS query builder, the answer parser and the name-resolution race without
 * touching a network. The parser tests join header, question and record bytes into datagrams and
 * compare the address read from them, so offsets inside a datagram depend on the order in which
 * its pieces are joined. The resolution tests replace resolvers with timed lambdas and the server
 * probe with one that logs its calls. They then check four results together: the returned address,
 * the probe order, the stop flag and the server slot, the last two being shared with the network
 * scan.
 */
#include "discovery/mdns.hpp"

#include <gtest/gtest.h>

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

#include "discovery/mdns_messages.hpp"
#include "discovery/networks.hpp"

namespace olvio {
namespace {

using namespace std::chrono_literals;
using namespace test;
using Clock = std::chrono::steady_clock;

// Gives "a.a.a" for 3. The count must be at least 1, as the first label is there before the loop.
std::string repeated_labels(int count) {
  std::string dotted = "a";
  for (int i = 1; i < count; ++i) dotted += ".a";
  return dotted;
}

TEST(MdnsQuery, IsTheOneAQuestionForTheNameUncompressed) {
  // Twelve header bytes come first: the identifier BE EF, zero flags and a question count of 1.
  // The name follows as length-prefixed labels, then type 1 and class 1.
  const Bytes expected = Bytes{0xBE, 0xEF, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0} +  //
                         Bytes{14} + text("olvio-servidor") + Bytes{5} + text("local") + Bytes{0} +  //
                         Bytes{0, 1, 0, 1};
  EXPECT_EQ(build_mdns_query(NAME, 0xBEEF), expected);

  // 63 bytes is the longest label the builder takes. The message is then 87 bytes: header, two
  // length bytes with their labels, the closing zero, type and class.
  const std::string label63(63, 'x');
  EXPECT_EQ(build_mdns_query(label63 + ".local", 0)->size(), 12u + 1 + 63 + 1 + 5 + 1 + 4);
  // A label may be neither empty nor longer than 63 bytes, so doubled, leading and trailing dots
  // are refused, and so is the 64-byte label. A fully qualified name with its final dot must
  // therefore lose that dot before it gets here.
  for (const std::string& bad : std::vector<std::string>{"", "olvio..local", "olvio.local.", ".local", label63 + "x.local"})
    EXPECT_FALSE(build_mdns_query(bad, 0)) << bad;
}

TEST(MdnsQuery, TransactionIdIsTheLowBitsOfTheNanosecondsWithinTheSecond) {
  using std::chrono::system_clock;
  // The odd 7 seconds matter. 1,700,000,000 s in nanoseconds is a multiple of 65536 and would
  // leave the low 16 bits alone even if whole seconds leaked into the identifier. Seven more
  // seconds would add 0x8600 and turn 0x4567 into 0xCB67, so the test notices.
  const system_clock::time_point at = system_clock::time_point{} + std::chrono::seconds(1'700'000'007) +
                                      std::chrono::duration_cast<system_clock::duration>(std::chrono::nanoseconds(0x1234567));
  EXPECT_EQ(mdns_transaction_id(at), 0x4567);
  // A clock set before the epoch gives 0, not the low bits of a negative remainder (-5 would read
  // as 0xFFFB).
  EXPECT_EQ(mdns_transaction_id(system_clock::time_point{} - std::chrono::nanoseconds(5)), 0);
}

struct AnswerCase {
  const char* what;
  Bytes datagram;
  std::optional<Ipv4> expected;
  // Last and defaulted, so that only the rows asking for another name have to give one.
  std::string name = std::string(NAME);
};

// Each row is one datagram, the name asked for and the address expected. A broken record yields no
// address unless a match was read before it, while a well-formed record that does not match is
// skipped by its stated length.
TEST(MdnsAnswer, Table) {
  const Bytes owner = name(NAME);
  const Ipv4 other{10, 0, 0, 9};
  const Bytes aaaa_data(16, 0xFE);
  const std::string upper_63 = repeated_labels(63), upper_64 = repeated_labels(64);
  // Offsets count from the start of the header. The owner name takes 22 bytes, so in "pointer to a
  // pointer" the first record starts at 12 + 22 + 4 = 38, and its own owner is a pointer to 12.
  // Labels and pointers share one budget of 63 steps: 61 labels, a pointer and one label make 63
  // and pass, one label more fails. The "\r" row catches folding by setting bit 0x20, which would
  // turn 0x0D into the hyphen, 0x2D.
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
  // Can hold an address that no probe accepted: the first answer is returned even when it stays
  // silent.
  std::optional<Ipv4> returned;
  // In call order and with repeats, as an address given by both resolvers is probed twice.
  std::vector<Ipv4> probed;
  bool stored;  // the slot holds the returned address on 443 and stop is set
};

// Captures by value, because a resolver may still be sleeping after the call under test has
// returned at its deadline and the test's locals are gone. An empty address stands for a resolver
// that found nothing.
std::function<std::optional<Ipv4>()> answer_after(std::chrono::milliseconds delay, std::optional<Ipv4> ip) {
  return [delay, ip] {
    std::this_thread::sleep_for(delay);
    return ip;
  };
}

TEST(ResolveServerName, ProbesUpToTwoAnswersAndStoresTheAcceptedOne) {
  const Ipv4 a{192, 168, 77, 40}, b{10, 1, 2, 3};
  // Where the order of two different answers matters, the 100 ms delay fixes it: a arrives first,
  // b second. Take "silent, then accepted": a is probed and refused, b is probed and accepted, so
  // b is returned, stored on port 443 and the flag is set.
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
      // Appends without a lock, so the test relies on probes running one at a time and being
      // finished when the call returns.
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
    // Only an accepted probe may set the flag. A name that resolves to a silent host has to leave
    // the scan running, although its address is returned.
    EXPECT_EQ(stop.load(), c.stored) << c.what;
    // c.returned is dereferenced only when stored is true, so a row with stored set must also give
    // a returned address.
    EXPECT_EQ(slot.copy(), c.stored ? std::optional(ServerAddress{*c.returned, 443}) : std::nullopt) << c.what;
  }
}

TEST(ResolveServerName, StopFlagAndSlotAreSharedWithTheScan) {
  const Ipv4 a{192, 168, 77, 40}, b{10, 1, 2, 3};
  // Differs from a and b in address and port, so any overwriting of the slot shows.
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
    // The flag is looked at before the first probe: a was resolved, yet nothing is returned.
    EXPECT_EQ(resolve_server_name_with(both, RESOLVE_DEADLINE, accept_all, stop, slot), std::nullopt);
    EXPECT_TRUE(probed.empty());
    EXPECT_EQ(slot.copy(), scans);
  }
  {  // the scan stored first but has not set the flag yet: the slot keeps its server
    std::atomic<bool> stop{false};
    ServerSlot slot(scans);
    // The first server stored wins the slot. The name's address is still returned and the flag
    // still set, so the return value and the slot can differ.
    EXPECT_EQ(resolve_server_name_with(both, RESOLVE_DEADLINE, accept_all, stop, slot), a);
    EXPECT_EQ(slot.copy(), scans);
    EXPECT_TRUE(stop);
  }
  {  // the scan stops during the first probe: the second answer is not probed
    // Drops what the previous block's probes logged, as the vector is shared by all three.
    probed.clear();
    std::atomic<bool> stop{false};
    ServerSlot slot;
    const ServerProbe silent_while_scan_stops = [&](Ipv4 ip) -> std::optional<ServerAddress> {
      probed.push_back(ip);
      // Plays the scan's part from inside the probe, which puts the stop exactly between the first
      // answer and the second.
      stop = true;
      return std::nullopt;
    };
    // A stop after a probe does not discard its address: a is returned as the first silent answer,
    // while b is never probed and the slot stays empty.
    EXPECT_EQ(resolve_server_name_with(both, RESOLVE_DEADLINE, silent_while_scan_stops, stop, slot), a);
    EXPECT_EQ(probed, std::vector<Ipv4>{a});
    EXPECT_EQ(slot.copy(), std::nullopt);
  }
}

TEST(ResolveServerName, GivesUpAtTheDeadlineWhileAResolverStillWaits) {
  const Ipv4 late{192, 168, 77, 40};
  int probes = 0;
  // The comma expression counts the call and then returns an empty result.
  const ServerProbe probe = [&](Ipv4) -> std::optional<ServerAddress> { return ++probes, std::nullopt; };
  std::atomic<bool> stop{false};
  ServerSlot slot;
  const auto started = Clock::now();
  // The late answer arrives after the branch is gone and is dropped.
  EXPECT_EQ(resolve_server_name_with({answer_after(1500ms, late), answer_after(0ms, std::nullopt)}, 300ms, probe, stop,
                                     slot),
            std::nullopt);
  const auto took = Clock::now() - started;
  // One resolver finishing empty does not end the wait while the other is outstanding, so the call
  // lasts until its 300 ms deadline; 10 ms of slack are allowed.
  EXPECT_GE(took, 290ms);
  // Below the late resolver's 1500 ms, which shows that the call did not wait for its thread to
  // finish.
  EXPECT_LT(took, 1200ms);
  EXPECT_EQ(probes, 0);
}

}  // namespace
}  // namespace olvio
