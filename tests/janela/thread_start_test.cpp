// Workers that cannot start: every pthread_create of this test binary fails with
// EAGAIN while `refuse` is set, as it does when a page has flooded requests up to
// the process limit. Each service must answer like any other failure and the
// process must go on; none may abort.
#include <dlfcn.h>
#include <pthread.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sys/stat.h>
#include <unistd.h>

#include "discovery/discovery.hpp"
#include "discovery/networks.hpp"
#include "janela/app_request.hpp"
#include "janela/desktop.hpp"
#include "janela/http_bridge.hpp"
#include "main/app_state.hpp"
#include "support/posted_scripts.hpp"

namespace {
// Atomic because pthread_create can be called from any thread while a test changes the flag.
std::atomic<bool> refuse{false};
}

// Takes the place of libc's for the whole binary (libstdc++'s std::thread included).
extern "C" int pthread_create(pthread_t* thread, const pthread_attr_t* attr, void* (*start)(void*), void* arg) {
  using Real = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
  // RTLD_NEXT finds the definition that comes after this binary's own, which is libc's; a call by
  // name would end up in this function again. The lookup is done once, on the first call.
  static const Real real = reinterpret_cast<Real>(::dlsym(RTLD_NEXT, "pthread_create"));
  // pthread_create returns its error number and does not set errno. std::thread turns a non-zero
  // result into a std::system_error, which is the exception the services have to catch.
  if (refuse) return EAGAIN;
  return real(thread, attr, start, arg);
}

namespace olvio {
namespace {

class NoThreads : public ::testing::Test {
 protected:
  void SetUp() override {
    state_->config = std::make_shared<Guarded<Config>>(Config{});
    state_->proxy->set(EventProxy{queue_});
    // The last step, so the setup above still runs with threads available.
    refuse = true;
  }
  // Runs after a failed assertion too, so the refusal does not carry over into the next test of
  // this binary.
  void TearDown() override { refuse = false; }

  std::vector<std::string> scripts() { return test::take_scripts(*queue_); }

  std::shared_ptr<EventQueue> queue_ = std::make_shared<EventQueue>();
  std::shared_ptr<AppState> state_ = std::make_shared<AppState>();
};

TEST_F(NoThreads, ResourceRequestGets502AtOnce) {
  state_->server_address->set(ServerAddress{{127, 0, 0, 1}, 9});
  // Filled without a lock: with no worker to be had, the callback runs on this thread before
  // handle_app_request returns.
  std::vector<AppResponse> answers;
  handle_app_request(bridge_state(*state_), "olvio://localhost/app.js", [&](AppResponse r) { answers.push_back(std::move(r)); });
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0].status, 502);
  EXPECT_TRUE(answers[0].headers.empty());
  EXPECT_TRUE(answers[0].body.starts_with("não foi possível iniciar uma thread: ")) << answers[0].body;
}

TEST_F(NoThreads, BridgeRepliesWithStatusZeroAndAText) {
  state_->server_address->set(ServerAddress{{127, 0, 0, 1}, 9});
  start_http_request(bridge_state(*state_),
                     read_http_message(nlohmann::json{{"t", "http"}, {"id", 77}, {"path", "/api/ping"}}));
  const auto posted = scripts();
  ASSERT_EQ(posted.size(), 1u);
  EXPECT_TRUE(posted[0].starts_with("window.__olvioHttpDone&&__olvioHttpDone(77,0,null,\"não foi possível iniciar uma thread: "))
      << posted[0];
}

TEST_F(NoThreads, DiscoveryShowsTheCardAndCanStartAgain) {
  start_discovery(discovery_state(*state_), std::nullopt);
  // Read straight after the call, so the failed start must already have put the flag back to
  // false.
  EXPECT_FALSE(state_->discovery_running->copy());
  const auto posted = scripts();
  ASSERT_EQ(posted.size(), 1u);
  EXPECT_TRUE(posted[0].starts_with("window.__olvioFail&&__olvioFail(\"não foi possível iniciar uma thread: "))
      << posted[0];
}

// Without workers the stage still probes every address, on the discovery thread.
TEST_F(NoThreads, ScanProbesEveryAddressItself) {
  std::vector<Ipv4> addresses;
  for (std::uint8_t last = 101; last <= 110; ++last) addresses.push_back({10, 0, 0, last});
  std::vector<Ipv4> probed;
  std::atomic<bool> stop{false};
  const auto found = scan_addresses(
      [&](Ipv4 ip) -> std::optional<ServerAddress> {
        probed.push_back(ip);
        // Only the last of the ten addresses answers, so the scan can't finish early and the full
        // list is expected, in its original order.
        if (ip[3] == 110) return ServerAddress{ip, 443};
        return std::nullopt;
      },
      addresses, "2 de 4", [](const std::string&) {}, stop);
  EXPECT_EQ(probed, addresses);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->ip, (Ipv4{10, 0, 0, 110}));
}

TEST_F(NoThreads, SpeechIsSilentAndComesBack) {
  char tmpl[] = "/tmp/olvio-nothreads-XXXXXX";
  const std::filesystem::path dir = ::mkdtemp(tmpl);
  const std::string old_path = std::getenv("PATH") ? std::getenv("PATH") : "";
  ::setenv("PATH", dir.c_str(), 1);
  // The script appends one fixed word per run, so the lines in the file count the runs whatever
  // text was spoken. It needs nothing from PATH, as echo is built into the shell.
  std::ofstream(dir / "spd-say") << "#!/bin/sh\necho falou >> " << (dir / "falas").string() << "\n";
  ::chmod((dir / "spd-say").c_str(), 0755);

  // More refused requests than speech may run at once: none may keep its place.
  for (int i = 0; i < 2 * MAX_SPEECH_PROGRAMS; ++i) speak_text("Mesa 3 chamou");
  refuse = false;
  speak_text("Mesa 3 chamou de novo");
  bool spoke = false;
  // Waits at most 500 times 10 ms, about five seconds, and leaves as soon as the file exists.
  for (int i = 0; i < 500 && !spoke; ++i) {
    spoke = std::filesystem::exists(dir / "falas");
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(spoke) << "no speech once threads start again";
  // Leaves time for a refused text to turn up as a second line, had it been kept for later instead
  // of dropped.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  std::ifstream in(dir / "falas");
  const std::string said((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Exactly one line: only the text given after threads came back was spoken.
  EXPECT_EQ(said, "falou\n");
  ::setenv("PATH", old_path.c_str(), 1);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace olvio
