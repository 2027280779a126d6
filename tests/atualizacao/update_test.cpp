// Update cycles and the update loop against the cloud simulator: real HTTPS on
// loopback with a test root, real downloads, real self-tests of real small builds.
// The same cases run on Windows under Wine (windows_update).
#include "atualizacao/update.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <thread>

#include "atualizacao/update_fixture.hpp"

namespace olvio {
namespace {

using namespace olvio::test;
using nlohmann::json;
using namespace std::chrono_literals;

// SetUp leaves the connected flag true, so the install reaches the page as a script and a ready
// notice, not as a restart.
TEST_F(UpdateTest, InstallWhileTheServerPageIsShownTellsThePage) {
  offer("1.0.12");
  capture_stderr();

  EXPECT_EQ(run_update_cycle(options_, hooks_), CycleOutcome::Installed);

  EXPECT_EQ(captured_stderr(), "");
  EXPECT_EQ(events(), std::vector<std::string>{"Script " + update_script("1.0.12", true)});
  ASSERT_TRUE(notice());
  EXPECT_EQ(notice()->version, "1.0.12");
  EXPECT_TRUE(notice()->ready);
  // The order is executable, new-build path, previous-build path: the new build has moved into
  // place, nothing is left at the download's path, and the replaced build is kept.
  EXPECT_EQ(update_files(folder_), (UpdateFiles{NEW_BUILD, std::nullopt, OLD_BUILD}));
  // The whole list is compared, so an extra request, another order or a plain HTTP request fails
  // here.
  EXPECT_EQ(cloud_->take_requests(), (std::vector<std::string>{"https GET " + VERSAO_PATH, "https GET " + DOWNLOAD_PATH}));
}

// The same offer as above with the flag false: the only event is Restart, and no notice is stored
// because no page has to show one.
TEST_F(UpdateTest, InstallBeforeTheFirstConnectionRestartsAtOnce) {
  *state_->connected = false;
  offer("1.0.12");

  EXPECT_EQ(run_update_cycle(options_, hooks_), CycleOutcome::Installed);

  EXPECT_EQ(events(), std::vector<std::string>{"Restart"});
  EXPECT_FALSE(notice());
  EXPECT_EQ(update_files(folder_), (UpdateFiles{NEW_BUILD, std::nullopt, OLD_BUILD}));
}

// Conditions the download must get through; each ends with the build installed.
TEST_F(UpdateTest, DownloadGetsThrough) {
  // The table's functions take the fixture as an argument, so they reach its public members
  // without capturing the test.
  const struct {
    const char* name;
    std::function<void(UpdateTest&)> arrange;
  } cases[] = {
      {"redirects on https, five of them",
       [](UpdateTest& t) {
         t.cloud_->put_file("build", NEW_BUILD);
         // A relative location first, then absolute ones; 302 and 307.
         json routes = {{VERSAO_PATH, {{"body", offer_document("1.0.12", sha256_hex(NEW_BUILD)).dump()}}},
                        {DOWNLOAD_PATH, {{"status", 302}, {"location", "/r1"}}},
                        {"/r5", {{"file", "build"}}}};
         // The download path leads to /r1, then i = 1 to 4 lead from /r1 to /r5, which serves the
         // build: 1 + 4 = 5 redirects, the most the client follows. One more is the "six
         // redirects" failure further down.
         for (int i = 1; i < 5; ++i)
           routes["/r" + std::to_string(i)] = {{"status", 307}, {"location", t.cloud_->https_url() + "/r" + std::to_string(i + 1)}};
         t.cloud_->set_routes(routes);
       }},
      {"proxy variables in the environment",
       [](UpdateTest& t) {
         // The simulator is not at this proxy address, so the install succeeds only if the client
         // connects directly.
         for (const char* name : {"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY", "http_proxy"})
           set_environment(name, "http://127.0.0.1:9");
         // An exemption for loopback inherited from the environment would bypass the proxy, and
         // the case would pass without proving anything.
         unset_environment("no_proxy");
         unset_environment("NO_PROXY");
         t.offer("1.0.12");
       }},
      // Longer than the version query may take: the download has a limit of its own.
      {"a download slower than the version query's limit",
       [](UpdateTest& t) { t.offer("1.0.12", {{"file", "build"}, {"drip_seconds", 5.5}}); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case installs, which changes the folder, so each needs its own with the old build in
    // place; the fixture's folder_ stays unused here.
    ExeFolder folder;
    options_.exe_path = folder.exe;
    c.arrange(*this);
    EXPECT_EQ(run_update_cycle(options_, hooks_), CycleOutcome::Installed);
    // Cleared after every case, so that the proxy variables do not reach the cases that follow.
    for (const char* name : {"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY", "http_proxy"})
      unset_environment(name);
    EXPECT_EQ(events(), std::vector<std::string>{"Script " + update_script("1.0.12", true)});
    EXPECT_EQ(update_files(folder), (UpdateFiles{NEW_BUILD, std::nullopt, OLD_BUILD}));
  }
}

// Every case would install if the client went on: the download route always serves
// a good build, also over plain HTTP.
TEST_F(UpdateTest, NothingToDoIsSilent) {
  const std::string digest = sha256_hex(NEW_BUILD);
  // The inner lambda must copy doc: it runs in the loop below, when the temporary document passed
  // in is already gone.
  auto document = [](const json& doc) { return [=](UpdateTest& t) { t.serve({{"body", doc.dump()}}); }; };
  const struct {
    const char* name;
    std::function<void(UpdateTest&)> arrange;
  } cases[] = {
      {"same version", document(offer_document("1.0.11", digest))},
      {"older version", document(offer_document("1.0.9", digest))},
      {"version not a string", document({{THIS_PLATFORM, 1.12}, {"sha256", {{THIS_PLATFORM, digest}}}})},
      {"only another platform", document({{OTHER_PLATFORM, "1.0.12"}, {"sha256", {{OTHER_PLATFORM, digest}}}})},
      {"not JSON", [](UpdateTest& t) { t.serve({{"body", THIS_PLATFORM + "=1.0.12"}}); }},
      {"error status with a good body",
       [&](UpdateTest& t) { t.serve({{"status", 503}, {"body", offer_document("1.0.12", digest).dump()}}); }},
      {"version document slower than 4 s",
       [&](UpdateTest& t) { t.serve({{"body", offer_document("1.0.12", digest).dump()}, {"drip_seconds", 8}}); }},
      {"system roots only: the test root is not trusted",
       [](UpdateTest& t) {
         t.offer("1.0.12");
         t.options_.cloud_ca_file = "";
       }},
      {"host name not in the certificate",
       [](UpdateTest& t) {
         // The same simulator and port under another host name, with the test root still
         // configured, so the name is what stops the cycle.
         t.offer("1.0.12");
         t.options_.cloud_base_url = "https://localhost:" + std::to_string(t.cloud_->https_port);
       }},
      {"plain http cloud",
       [](UpdateTest& t) {
         t.offer("1.0.12");
         t.options_.cloud_base_url = t.cloud_->http_url();
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Some cases change the options; the copy is put back before the next case so that it fails to
    // install for its own reason only.
    const UpdateOptions saved = options_;
    c.arrange(*this);
    capture_stderr();
    EXPECT_EQ(run_update_cycle(options_, hooks_), CycleOutcome::Nothing);
    EXPECT_EQ(captured_stderr(), "");
    options_ = saved;
    EXPECT_EQ(events(), std::vector<std::string>{});
    EXPECT_FALSE(notice());
    EXPECT_EQ(update_files(folder_), (UpdateFiles{OLD_BUILD, std::nullopt, std::nullopt}));
    // Taking the requests here also empties the record, so each case is judged by its own
    // requests.
    for (const std::string& request : cloud_->take_requests()) EXPECT_EQ(request.find(DOWNLOAD_PATH), std::string::npos);
  }
}

// Each failed attempt: one line on standard error, the notice (version, false), the
// manual-download banner, and the executable left as it was.
TEST_F(UpdateTest, FailedAttemptsAreReported) {
  const struct {
    const char* name;
    std::function<void(UpdateTest&)> arrange;
    // The text after the "atualização 1.0.12: " prefix, compared whole.
    std::string error;
    // Whether the download must have been requested: false where the attempt has to end before any
    // transfer, for want of a path or a usable digest.
    bool downloads = true;
  } cases[] = {
      {"executable path unknown",
       [](UpdateTest& t) {
         t.offer("1.0.12");
         t.options_.exe_path.reset();
       },
       "caminho do programa desconhecido", false},
      {"no digest", [](UpdateTest& t) { t.serve({{"body", json{{THIS_PLATFORM, "1.0.12"}}.dump()}}); },
       "a nuvem não publicou o SHA-256 desta versão", false},
      {"digest not a string",
       [](UpdateTest& t) {
         t.serve({{"body", json{{THIS_PLATFORM, "1.0.12"}, {"sha256", {{THIS_PLATFORM, 1}}}}.dump()}});
       },
       "a nuvem não publicou o SHA-256 desta versão", false},
      {"download missing", [](UpdateTest& t) { t.offer("1.0.12", {{"status", 404}}); },
       "download: The requested URL returned error: 404"},
      {"redirect to plain http",
       [](UpdateTest& t) {
         t.offer("1.0.12", {{"status", 302}, {"location", t.cloud_->http_url() + DOWNLOAD_PATH}});
       },
       "download: Protocol \"http\" not supported or disabled in libcurl"},
      {"six redirects",
       [](UpdateTest& t) {
         // The download path redirects to itself, so the chain has no end and the limit of five
         // must stop it.
         t.offer("1.0.12", {{"status", 302}, {"location", DOWNLOAD_PATH}});
       },
       "download: Maximum (5) redirects followed"},
      {"connection closed early",
       [](UpdateTest& t) { t.offer("1.0.12", {{"file", "build"}, {"cut_after", 10}}); },
       "download: transfer closed with " + std::to_string(NEW_BUILD.size() - 10) + " bytes remaining to read"},
      {"digest differs",
       [](UpdateTest& t) { t.offer("1.0.12", {{"file", "build"}}, NEW_BUILD, "ABCDEF"); },
       "SHA-256 não confere (baixado " + sha256_hex(NEW_BUILD) + ", esperado abcdef)"},
      {"self-test fails",
       [](UpdateTest& t) { t.offer("1.0.12", {{"file", "build"}}, build_printing("1.0.13\n")); },
       R"(teste do programa novo: respondeu "1.0.13", esperado "1.0.12")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const UpdateOptions saved = options_;
    c.arrange(*this);
    capture_stderr();
    EXPECT_EQ(run_update_cycle(options_, hooks_), CycleOutcome::Failed);
    // The line is matched exactly. In the digest case the offered "ABCDEF" is reported as
    // "abcdef": the offered digest is lowered before use, which is also why the upper-case digest
    // that offer() publishes by default matches.
    EXPECT_EQ(captured_stderr(), "atualização 1.0.12: " + c.error + "\n");
    options_ = saved;
    EXPECT_EQ(events(), std::vector<std::string>{"Script " + update_script("1.0.12", false)});
    ASSERT_TRUE(notice());
    EXPECT_EQ(notice()->version, "1.0.12");
    EXPECT_FALSE(notice()->ready);
    // The middle nullopt matters for the digest and self-test cases: a whole build was downloaded
    // there, and the failed attempt must have removed it.
    EXPECT_EQ(update_files(folder_), (UpdateFiles{OLD_BUILD, std::nullopt, std::nullopt}));
    const auto requests = cloud_->take_requests();
    // Presence is compared, not a count, since the self-redirecting case asks for the same path
    // several times.
    EXPECT_EQ(std::count(requests.begin(), requests.end(), "https GET " + DOWNLOAD_PATH) > 0, c.downloads);
    // The space in "http " keeps "https GET ..." from matching; rfind from position 0 tests only
    // the start. This proves that the plain HTTP redirect was refused before a request was sent.
    for (const std::string& request : requests) EXPECT_NE(request.rfind("http ", 0), 0u) << request;
  }
}

// The second piece, 1 against 0, already makes this version newer than 1.0.11, so the odd third
// piece gets through to the texts. The log and the notice carry it raw; only the script escapes
// it.
TEST_F(UpdateTest, BannerCarriesTheVersionEscaped) {
  // Newer (1.1.0) with a quote and a backslash in its last piece; no digest, so it fails.
  const std::string version = "1.1.\"\\";
  cloud_->set_routes({{VERSAO_PATH, {{"body", json{{THIS_PLATFORM, version}}.dump()}}}});
  capture_stderr();

  EXPECT_EQ(run_update_cycle(options_, hooks_), CycleOutcome::Failed);

  EXPECT_EQ(captured_stderr(),
            "atualização 1.1.\"\\: a nuvem não publicou o SHA-256 desta versão\n");
  EXPECT_EQ(events(), std::vector<std::string>{R"(Script window.__olvioUpdate&&__olvioUpdate("1.1.\"\\",false))"});
  EXPECT_EQ(notice()->version, version);
}

TEST_F(UpdateTest, DownloadLimitIsSixtyFourMebibytesExactly) {
  // A working build padded after its answer: the build never reads that far.
  const std::string prefix = build_printing("1.0.12\n") + "exit 0\n";
  // One size on each side of the boundary: the limit itself installs, a single byte more fails.
  for (const std::size_t size : {MAX_DOWNLOAD_BYTES, MAX_DOWNLOAD_BYTES + 1}) {
    SCOPED_TRACE(size);
    ExeFolder folder;
    options_.exe_path = folder.exe;
    // The simulator pads the short file itself (pad_to); this local copy supplies the digest and
    // the expected content, so its fill character must equal the simulator's.
    const std::string build = prefix + std::string(size - prefix.size(), '#');
    // The digest is passed explicitly because the default would be that of the unpadded prefix.
    offer("1.0.12", {{"file", "build"}, {"pad_to", size}}, prefix, sha256_hex(build));
    capture_stderr();
    const CycleOutcome outcome = run_update_cycle(options_, hooks_);
    const std::string logged = captured_stderr();
    if (size == MAX_DOWNLOAD_BYTES) {
      EXPECT_EQ(outcome, CycleOutcome::Installed) << logged;
      // Compared inside EXPECT_TRUE so that a failure does not print two 64 MiB strings.
      EXPECT_TRUE(read_file(folder.exe) == build);
    } else {
      // The digest offered is right for the oversized file too, so size alone is the cause of this
      // failure.
      EXPECT_EQ(outcome, CycleOutcome::Failed);
      EXPECT_EQ(logged, "atualização 1.0.12: download grande demais\n");
      EXPECT_EQ(update_files(folder), (UpdateFiles{OLD_BUILD, std::nullopt, std::nullopt}));
    }
    queue_->take();
  }
}

// update_loop on a thread of the test's, asked to stop when the test ends.
struct LoopThread {
  std::stop_source stop;
  std::promise<void> ended;
  // Initialised from ended, so it must be declared after it.
  std::future<void> ended_future = ended.get_future();
  std::thread thread;

  // The stop token goes into this object's own copy of the options before the thread copies them.
  // The thread also captures this, so the object must outlive it, which the destructor's join
  // ensures.
  LoopThread(UpdateOptions options, UpdateHooks hooks) {
    options.stop = stop.get_token();
    thread = std::thread([this, options, hooks] {
      update_loop(options, hooks);
      // Set only once update_loop has returned; this lets a test wait for the end with a time
      // limit, which join() does not offer.
      ended.set_value();
    });
  }
  // The stop request must come before the join, or a loop that is still retrying would never be
  // waited out. This also runs when an ASSERT leaves the test early.
  ~LoopThread() {
    stop.request_stop();
    thread.join();
  }
  bool ends_within(std::chrono::seconds limit) { return ended_future.wait_for(limit) == std::future_status::ready; }
};

TEST_F(UpdateTest, LoopRunsItsFirstCycleAtOnceAndEndsAfterInstalling) {
  *state_->connected = false;
  offer("1.0.12");
  // Far longer than the 60 s allowed below: a loop that slept before its first cycle, or again
  // after installing, would miss the limit.
  options_.period = std::chrono::hours(1);
  LoopThread loop(options_, hooks_);
  EXPECT_TRUE(loop.ends_within(60s)) << "the first cycle did not run at once, or the loop went on after installing";
  EXPECT_EQ(events(), std::vector<std::string>{"Restart"});
  EXPECT_EQ(update_files(folder_), (UpdateFiles{NEW_BUILD, std::nullopt, OLD_BUILD}));
}

// Two phases with one running loop: a document without a digest makes every cycle fail, then a
// full offer lets a later cycle install and end the loop.
TEST_F(UpdateTest, LoopRetriesEveryPeriodUntilAnInstallSucceeds) {
  // Both leftovers must be gone after the failing cycles, so the clean-up cannot depend on a
  // successful install.
  write_file(folder_.novo(), "partial download of an earlier attempt");
  write_file(folder_.old(), "build before the last update");
  cloud_->set_routes({{VERSAO_PATH, {{"body", json{{THIS_PLATFORM, "1.0.12"}}.dump()}}}});
  options_.period = 200ms;
  capture_stderr();
  LoopThread loop(options_, hooks_);

  std::vector<std::string> seen;
  for (int i = 0; i < 1000 && seen.size() < 2; ++i) {  // at most 20 s
    for (auto& event : events()) seen.push_back(event);
    std::this_thread::sleep_for(20ms);
  }
  const std::string failed = "Script " + update_script("1.0.12", false);
  // Guards the two indexed reads below, since the polling loop may have run out of time.
  ASSERT_GE(seen.size(), 2u);
  EXPECT_EQ(seen[0], failed);
  EXPECT_EQ(seen[1], failed);
  // Stable although the loop is still running: without a digest no cycle gets as far as
  // downloading, so no new file appears.
  EXPECT_EQ(update_files(folder_), (UpdateFiles{OLD_BUILD, std::nullopt, std::nullopt})) << "leftovers stayed";

  // offer() stores the build before it switches the routes, so a cycle that falls in between still
  // sees the document without a digest and just fails once more.
  offer("1.0.12");
  EXPECT_TRUE(loop.ends_within(60s));
  captured_stderr();
  for (auto& event : events()) seen.push_back(event);
  // More failures may have been queued before the new offer took effect, so only the last event is
  // fixed, not how many came before it.
  EXPECT_EQ(seen.back(), "Script " + update_script("1.0.12", true));
  EXPECT_EQ(update_files(folder_), (UpdateFiles{NEW_BUILD, std::nullopt, OLD_BUILD}));
}

}  // namespace
}  // namespace olvio
