/*
 * Checks how the computer's own addresses are reduced to one per /24 network, how the candidate
 * lists follow from them, and how scan_addresses works through such a list with several threads.
 * The list tests are tables of input and expected output, compared in order. The scan tests pass
 * callbacks instead of real probes: FakeProbes wraps an answer function, counts the calls and
 * collects the progress texts, while an atomic stop flag is shared by test, callbacks and scan.
 * The tests read the FakeProbes fields without its mutex, so the workers must have ended when
 * scan_addresses returns.
 */
#include "discovery/networks.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

namespace olvio {
namespace {

using namespace std::chrono_literals;
using List = std::vector<Ipv4>;

// a.b.c.first to a.b.c.last, leaving out the hosts in `except`.
List hosts(Ipv4 network, int first, int last, std::initializer_list<int> except = {}) {
  List out;
  for (int h = first; h <= last; ++h)
    if (std::find(except.begin(), except.end(), h) == except.end())
      out.push_back({network[0], network[1], network[2], static_cast<std::uint8_t>(h)});
  return out;
}
// `a` is a copy, so joining lists leaves the operands as they were. The order of the operands is
// the order of the result, which matters because the expected lists are compared element by
// element.
List operator+(List a, const List& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST(LocalNetworks, PrivateAddressesOnePerNetworkInSystemOrder) {
  const struct {
    const char* what;
    List addresses;
    List networks;
  } cases[] = {
      {"nothing", {}, {}},
      {"public, shared and other near misses",
       {{8, 8, 8, 8}, {100, 64, 0, 1}, {11, 0, 0, 1}, {9, 255, 255, 255}, {192, 169, 0, 1}, {191, 168, 0, 1},
        {193, 168, 0, 1}, {172, 168, 0, 1}},
       {}},
      {"loopback and link-local", {{127, 0, 0, 1}, {127, 1, 2, 3}, {169, 254, 10, 10}, {169, 254, 0, 1}}, {}},
      {"172.16/12 edges", {{172, 15, 255, 254}, {172, 16, 0, 1}, {172, 31, 255, 254}, {172, 32, 0, 5}},
       {{172, 16, 0, 1}, {172, 31, 255, 254}}},
      {"10/8 and 192.168/16 edges", {{10, 0, 0, 1}, {10, 255, 255, 254}, {192, 168, 0, 1}, {192, 168, 255, 254}},
       {{10, 0, 0, 1}, {10, 255, 255, 254}, {192, 168, 0, 1}, {192, 168, 255, 254}}},
      {"two addresses in one /24: the first stays", {{192, 168, 0, 20}, {192, 168, 0, 10}}, {{192, 168, 0, 20}}},
      {"the same /16 is two networks", {{192, 168, 0, 10}, {192, 168, 1, 10}}, {{192, 168, 0, 10}, {192, 168, 1, 10}}},
      {"order kept, a later twin dropped",
       {{127, 0, 0, 1}, {10, 1, 2, 3}, {8, 8, 4, 4}, {192, 168, 0, 10}, {172, 20, 0, 1}, {10, 1, 2, 200}},
       {{10, 1, 2, 3}, {192, 168, 0, 10}, {172, 20, 0, 1}}},
      {"the computer at .3", {{192, 168, 0, 3}}, {{192, 168, 0, 3}}},
  };
  for (const auto& c : cases) EXPECT_EQ(local_networks_from(c.addresses), c.networks) << c.what;
}

// For each network, stage 1 has the .3, stage 2 the hosts 101 to 254 and stage 4 the hosts 1 to
// 100 without the .3. The own address is left out everywhere, unless it is also the last accepted
// one. The last accepted address leads stage 2 and is not repeated later: with .200 the list is
// .200, then 101 to 254 without it, still 154 entries. If it is the .3 of a local network, stage 1
// covers it and stage 2 does not get it.
TEST(CandidateLists, StagesWithTheirExclusionsAndTheLastAcceptedAddress) {
  const Ipv4 home{192, 168, 0, 10}, net{192, 168, 0, 0}, office{10, 0, 5, 3};
  const struct {
    const char* what;
    List networks;
    std::optional<Ipv4> last;
    List stage1, stage2, stage4;
  } cases[] = {
      {"one network", {home}, std::nullopt, {{192, 168, 0, 3}}, hosts(net, 101, 254), hosts(net, 1, 100, {3, 10})},
      {"own address in the upper range", {{192, 168, 0, 150}}, std::nullopt, {{192, 168, 0, 3}},
       hosts(net, 101, 254, {150}), hosts(net, 1, 100, {3})},
      {"the computer at .3: no stage-1 candidate", {{192, 168, 0, 3}}, std::nullopt, {}, hosts(net, 101, 254),
       hosts(net, 1, 100, {3})},
      {"last accepted in the upper range: first, and not again", {home}, Ipv4{192, 168, 0, 200}, {{192, 168, 0, 3}},
       List{{192, 168, 0, 200}} + hosts(net, 101, 254, {200}), hosts(net, 1, 100, {3, 10})},
      {"last accepted in the lower range: first in stage 2, left out of stage 4", {home}, Ipv4{192, 168, 0, 50},
       {{192, 168, 0, 3}}, List{{192, 168, 0, 50}} + hosts(net, 101, 254), hosts(net, 1, 100, {3, 10, 50})},
      {"last accepted outside every network", {home}, Ipv4{10, 1, 2, 3}, {{192, 168, 0, 3}},
       List{{10, 1, 2, 3}} + hosts(net, 101, 254), hosts(net, 1, 100, {3, 10})},
      {"last accepted is the .3: stage 1 has it", {home}, Ipv4{192, 168, 0, 3}, {{192, 168, 0, 3}},
       hosts(net, 101, 254), hosts(net, 1, 100, {3, 10})},
      {"last accepted is a .3 of no local network", {home}, Ipv4{172, 16, 9, 3}, {{192, 168, 0, 3}},
       List{{172, 16, 9, 3}} + hosts(net, 101, 254), hosts(net, 1, 100, {3, 10})},
      {"last accepted is the own address", {home}, home, {{192, 168, 0, 3}}, List{home} + hosts(net, 101, 254),
       hosts(net, 1, 100, {3, 10})},
      {"no network: only the last accepted address", {}, Ipv4{192, 168, 0, 7}, {}, {{192, 168, 0, 7}}, {}},
      {"no network, nothing accepted before", {}, std::nullopt, {}, {}, {}},
      {"two networks in order, the second at .3", {home, office}, Ipv4{10, 0, 5, 120}, {{192, 168, 0, 3}},
       List{{10, 0, 5, 120}} + hosts(net, 101, 254) + hosts(office, 101, 254, {120}),
       hosts(net, 1, 100, {3, 10}) + hosts(office, 1, 100, {3})},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(stage1_candidates(c.networks), c.stage1) << c.what;
    EXPECT_EQ(stage2_addresses(c.networks, c.last), c.stage2) << c.what;
    EXPECT_EQ(stage4_addresses(c.networks, c.last), c.stage4) << c.what;
  }
}

// The boundary lies between 100 and 101, and the first three bytes must match one of the networks.
// 255 counts as upper range although the stage 2 lists end at 254. Without networks no address is
// in range.
TEST(CandidateLists, UpperRangeIsAboveHundredInAnOwnNetwork) {
  const List networks{{192, 168, 0, 10}, {10, 0, 5, 3}};
  EXPECT_TRUE(in_upper_range(networks, {192, 168, 0, 101}));
  EXPECT_TRUE(in_upper_range(networks, {10, 0, 5, 255}));
  EXPECT_FALSE(in_upper_range(networks, {192, 168, 0, 100}));
  EXPECT_FALSE(in_upper_range(networks, {192, 168, 1, 200}));
  EXPECT_FALSE(in_upper_range({}, {192, 168, 0, 200}));
}

// A stand-in for probe_server: records every call, can hold the first probes until
// a given number run at once, and accepts what `answer` says.
struct FakeProbes {
  // Guards the fields below while workers run, since probes and reports arrive on several threads
  // at once.
  std::mutex mutex;
  std::condition_variable changed;
  std::map<Ipv4, int> calls;
  // `most_running` only rises, so once the wanted number has been reached the later probes pass
  // the wait at once. With `hold_until_running` at 0 nothing is held.
  int running = 0, most_running = 0, hold_until_running = 0;
  std::vector<std::string> texts;

  ServerProbe probe(std::function<std::optional<ServerAddress>(Ipv4)> answer) {
    return [this, answer](Ipv4 ip) {
      {
        // The call is counted before the wait, so held probes count as running. The wait is
        // limited to 5 s: if a scan starts too few workers, the test fails on `most_running`
        // instead of hanging.
        std::unique_lock lock(mutex);
        ++calls[ip];
        most_running = std::max(most_running, ++running);
        changed.notify_all();
        changed.wait_for(lock, 5s, [&] { return most_running >= hold_until_running; });
      }
      // The answer is computed without the mutex. Some answers sleep until the stop flag is up,
      // and holding the mutex meanwhile would keep the other workers from entering their probes.
      auto found = answer(ip);
      std::lock_guard lock(mutex);
      --running;
      return found;
    };
  }
  StepReporter reporter() {
    return [this](const std::string& text) {
      std::lock_guard lock(mutex);
      texts.push_back(text);
    };
  }
  // Takes no lock, so it may be called only after the scan has returned.
  int total_calls() {
    int total = 0;
    for (const auto& [ip, n] : calls) total += n;
    return total;
  }
};

// Reads the number after the bracket: "Passo (16 de 154)…" gives 16, because stoi stops at the
// space.
int count_of(const std::string& text) { return std::stoi(text.substr(text.find('(') + 1)); }

// The lines a user sees: counts that only go up, multiples of 16, the whole list last.
void expect_progress(const std::vector<std::string>& texts, std::size_t total) {
  // An empty list would make the back() at the end invalid. ASSERT leaves only this helper, not
  // the calling test.
  ASSERT_FALSE(texts.empty());
  const std::string suffix = " de " + std::to_string(total) + ")…";
  for (std::size_t i = 0; i < texts.size(); ++i) {
    EXPECT_TRUE(texts[i].starts_with("Passo (") && texts[i].ends_with(suffix)) << texts[i];
    if (i > 0) {
      EXPECT_LT(count_of(texts[i - 1]), count_of(texts[i])) << texts[i - 1] << " then " << texts[i];
    }
    // Only the last text may show a count that is no multiple of 16. For 154 addresses the steps
    // can be 16, 32 and so on up to 144, then 154; steps may be missing, but none may repeat or go
    // back.
    if (i + 1 < texts.size()) {
      EXPECT_EQ(count_of(texts[i]) % 16, 0) << texts[i];
    }
  }
  EXPECT_EQ(texts.back(), "Passo (" + std::to_string(total) + suffix);
}

const auto silent = [](Ipv4) -> std::optional<ServerAddress> { return std::nullopt; };

// The two sizes lie on either side of the limit of 64 workers: 10 addresses need 10 workers, 154
// need 64.
TEST(ScanAddresses, ProbesEveryAddressOnceWithMinOfNAnd64Workers) {
  for (const std::size_t n : {std::size_t{10}, std::size_t{154}}) {
    const List addresses = hosts({192, 168, 0, 0}, 101, 100 + static_cast<int>(n));
    FakeProbes fake;
    // Holds the first probes until the expected number of workers are inside a probe together.
    // Without it, quick answers could let a few workers finish the list and the peak would say
    // nothing.
    fake.hold_until_running = static_cast<int>(std::min<std::size_t>(n, 64));
    std::atomic<bool> stop{false};
    EXPECT_EQ(scan_addresses(fake.probe(silent), addresses, "Passo", fake.reporter(), stop), std::nullopt);
    // The hold makes sure the peak can reach the expected number; the equality also shows that it
    // never went above it.
    EXPECT_EQ(fake.most_running, fake.hold_until_running) << n;
    EXPECT_EQ(fake.total_calls(), static_cast<int>(n));
    EXPECT_EQ(fake.calls.size(), n) << "each address once";
    expect_progress(fake.texts, n);
    // A scan that ends without finding a server must leave the shared flag down.
    EXPECT_FALSE(stop);
  }
}

// The worker that counted 16 reaches its report only after the one that counted 32
// could have reported: the line must still end on the whole list.
TEST(ScanAddresses, ProgressNeverGoesBackWhenAnEarlierCountIsReportedLate) {
  // 32 addresses give just two reports, 16 and 32, so their order is the only thing that can vary.
  const List addresses = hosts({192, 168, 0, 0}, 101, 132);
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> texts;
  const StepReporter report = [&](const std::string& text) {
    std::unique_lock lock(mutex);
    // Waiting releases the mutex, so a report of 32 can overtake this one if the scan allows two
    // reports at once. Then 16 is stored after 32 and expect_progress fails. If the scan sends
    // reports one at a time, the wait runs out after 1 s and the order is right.
    if (count_of(text) == 16) {
      // Bounded: where reports are serialised the last count cannot come meanwhile.
      changed.wait_for(lock, 1s, [&] { return !texts.empty() && count_of(texts.back()) == 32; });
    }
    texts.push_back(text);
    changed.notify_all();
  };
  std::atomic<bool> stop{false};
  EXPECT_EQ(scan_addresses(ServerProbe{silent}, addresses, "Passo", report, stop), std::nullopt);
  expect_progress(texts, 32);
}

// Both scans share one FakeProbes, so the final checks cover the empty list and the flag set
// beforehand together.
TEST(ScanAddresses, EmptyListOrStopAlreadySetProbesNothing) {
  FakeProbes fake;
  std::atomic<bool> stop{false};
  EXPECT_EQ(scan_addresses(fake.probe(silent), {}, "Passo", fake.reporter(), stop), std::nullopt);
  stop = true;
  EXPECT_EQ(scan_addresses(fake.probe(silent), hosts({10, 0, 0, 0}, 1, 100), "Passo", fake.reporter(), stop),
            std::nullopt);
  EXPECT_EQ(fake.total_calls(), 0);
  EXPECT_TRUE(fake.texts.empty());
}

// Probes that last until the stop flag is up: no worker gets a second address.
std::optional<ServerAddress> silent_until_stopped(const std::atomic<bool>& stop) {
  // The loop ends after 5000 sleeps of at least 1 ms, so a scan that never raises the flag makes
  // the test fail rather than hang.
  for (int i = 0; i < 5000 && !stop; ++i) std::this_thread::sleep_for(1ms);
  return std::nullopt;
}

TEST(ScanAddresses, AnAcceptedServerStopsTheScan) {
  const List addresses = hosts({192, 168, 0, 0}, 101, 254);
  const Ipv4 server = addresses[19];
  FakeProbes fake;
  std::atomic<bool> stop{false};
  const auto answer = [&](Ipv4 ip) -> std::optional<ServerAddress> {
    if (ip == server) return ServerAddress{ip, 8443};
    return silent_until_stopped(stop);
  };
  // The inner brackets keep the comma in the braces from splitting the macro's arguments.
  EXPECT_EQ(scan_addresses(fake.probe(answer), addresses, "Passo", fake.reporter(), stop), (ServerAddress{server, 8443}));
  EXPECT_TRUE(stop);
  // Every other probe lasts until the flag is up, so no worker can take a second address: 64
  // workers make at most 64 calls.
  EXPECT_LE(fake.total_calls(), 64);
  for (const std::string& text : fake.texts) EXPECT_EQ(text.find("(154 de 154)"), std::string::npos) << text;
}

// The flag goes up during a probe that finds nothing. The scan must end early, as after a success,
// but return no address.
TEST(ScanAddresses, StopFromOutsideEndsItWithoutAResult) {
  const List addresses = hosts({192, 168, 0, 0}, 101, 254);
  FakeProbes fake;
  std::atomic<bool> stop{false};
  const auto answer = [&](Ipv4 ip) -> std::optional<ServerAddress> {
    if (ip == addresses[5]) stop = true;  // as the name-resolution branch does
    return silent_until_stopped(stop);
  };
  EXPECT_EQ(scan_addresses(fake.probe(answer), addresses, "Passo", fake.reporter(), stop), std::nullopt);
  EXPECT_LE(fake.total_calls(), 64);
  EXPECT_EQ(fake.calls.count(addresses[5]), 1u);
}

// Two servers are found in overlapping probes, and the result must be the one stored first, not
// the one stored last.
TEST(ScanAddresses, FirstWorkerToStoreWins) {
  const List addresses = hosts({192, 168, 0, 0}, 101, 110);
  std::atomic<bool> stop{false}, second_started{false};
  FakeProbes fake;
  // Both are servers; the second answers well after the first has stored its own.
  const auto answer = [&](Ipv4 ip) -> std::optional<ServerAddress> {
    if (ip == addresses[0]) {
      // Waits until the second probe is under way, so both workers are certain to be inside a
      // probe when the first result is stored.
      for (int i = 0; i < 5000 && !second_started; ++i) std::this_thread::sleep_for(1ms);
      return ServerAddress{ip, 443};
    }
    if (ip != addresses[1]) return std::nullopt;
    second_started = true;
    // The flag shows that the first result is in. The further 100 ms place the second answer
    // clearly after it, so an overwriting scan would return port 8443.
    silent_until_stopped(stop);
    std::this_thread::sleep_for(100ms);
    return ServerAddress{ip, 8443};
  };
  EXPECT_EQ(scan_addresses(fake.probe(answer), addresses, "Passo", fake.reporter(), stop),
            (ServerAddress{addresses[0], 443}));
  // Without this the test could pass although the second server was never probed.
  EXPECT_TRUE(second_started);
}

}  // namespace
}  // namespace olvio
