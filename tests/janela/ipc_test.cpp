#include "janela/ipc.hpp"
#include "janela/worker_reports.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "config/config.hpp"
#include "base/build_settings.hpp"
#include "support/files.hpp"
#include "support/settings_home.hpp"
#include "support/posted_scripts.hpp"

namespace olvio {
namespace {

// A BridgeState whose UI queue is read back by the test, with cliente.json in a
// settings home of the test's own and every outside service recorded.
class IpcFixture : public ::testing::Test {
 protected:
  // The queue has to be in the proxy before the first post, since the scripts the tests compare
  // are read back from it. Each service lambda captures this and appends to a vector, so a test
  // sees both how often a service was called and with what.
  void SetUp() override {
    ASSERT_FALSE(home_.dir().empty());
    queue_ = std::make_shared<EventQueue>();
    state_ = std::make_shared<BridgeState>();
    state_->config = std::make_shared<Guarded<Config>>(Config{});
    state_->proxy->set(EventProxy{queue_});
    services_.start_discovery = [this](std::optional<Ipv4> ip) { discoveries_.push_back(ip); };
    services_.start_http = [this](const IpcHttp& m) { http_.push_back(m); };
    services_.speak = [this](const std::string& t) { spoken_.push_back(t); };
    services_.save_download = [this](const std::string& n, const std::string& m, const std::string& d) {
      saved_.push_back(n + "|" + m + "|" + d);
    };
    services_.show_toast = [this](const std::string& t) { toasts_.push_back(t); };
    services_.open_uri = [this](const std::string& u) { opened_.push_back(u); };
  }

  // A text the parser refuses yields no message and stops here, before dispatch. From the outside
  // a malformed text and one with an unknown "t" therefore look the same: silence.
  void post(std::string_view text) {
    if (auto message = parse_ipc_message(text)) dispatch_ipc(state_, *message, services_);
  }
  std::vector<std::string> scripts() { return test::take_scripts(*queue_); }
  // Returns a count, so zero is the good result. It empties the queue but leaves the vectors as
  // they are, so one stray service call makes the later checks in the same test fail as well.
  std::size_t nothing_happened() {
    return queue_->take().size() + discoveries_.size() + http_.size() + spoken_.size() + saved_.size() +
           toasts_.size() + opened_.size();
  }
  std::string saved_file() { return test::read_text(home_.cliente_json()); }

  // Declared first, so it is built before the state and the queue and destroyed after them: a save
  // during a test finds its folder.
  test::SettingsHome home_{"olvio-ipc"};
  std::shared_ptr<EventQueue> queue_;
  std::shared_ptr<BridgeState> state_;
  IpcServices services_;
  std::vector<std::optional<Ipv4>> discoveries_;
  std::vector<IpcHttp> http_;
  std::vector<std::string> spoken_, saved_, toasts_, opened_;
};

TEST_F(IpcFixture, MalformedAndUnknownMessagesAreDropped) {
  // Near misses of a valid message: wrong container, wrong key, wrong case, wrong type for "t",
  // text after the object and a trailing comma. Names are matched exactly, and a text that is only
  // partly valid JSON counts for nothing.
  const char* ignored[] = {
      "ready", R"(["ready"])", R"({"t":1})", R"({"type":"ready"})", R"({"t":"Ready"})", R"({"t":"nada"})",
      R"({"t":"ready"} x)", R"({"t":"ready",})", "", R"("ready")", R"({"t":null})",
  };
  for (const char* text : ignored) {
    post(text);
    EXPECT_EQ(nothing_happened(), 0u) << text;
  }
}

TEST_F(IpcFixture, NestingBound) {
  // The object itself is the first level, so depth - 1 arrays go inside it: nested(128) writes 127
  // opening brackets. That puts 128 on the accepted side of the bound and 129 just past it.
  auto nested = [](int depth) {
    return R"({"t":"exit","x":)" + std::string(depth - 1, '[') + std::string(depth - 1, ']') + "}";
  };
  post(nested(128));
  EXPECT_EQ(queue_->take().size(), 1u);
  post(nested(129));
  EXPECT_EQ(queue_->take().size(), 0u);
  // Brackets inside strings do not count.
  post(R"({"t":"exit","x":")" + std::string(1000, '[') + "\"}");
  EXPECT_EQ(queue_->take().size(), 1u);
}

TEST_F(IpcFixture, ReadyAppliesStoredThemeThenStartsDiscovery) {
  // A value other than the default is stored first, so the script can only say true if it was read
  // from the config. The message is also wrapped in blanks and line breaks, which JSON allows
  // around a value.
  state_->config->with_locked([](Config& c) { c.dark = true; });
  post(" \n{\"t\":\"ready\"}\t");
  EXPECT_EQ(scripts(), std::vector<std::string>{"window.__olvioTheme&&__olvioTheme(true)"});
  ASSERT_EQ(discoveries_.size(), 1u);
  // "ready" carries no address, so discovery gets an empty optional; only "manual" below passes
  // one on.
  EXPECT_FALSE(discoveries_[0]);
  post(R"({"t":"retry","extra":[1]})");
  EXPECT_EQ(discoveries_.size(), 2u);
}

TEST_F(IpcFixture, ManualAddressIsParsedStrictly) {
  post(R"({"t":"manual","ip":"192.168.0.3"})");
  ASSERT_EQ(discoveries_.size(), 1u);
  EXPECT_EQ(discoveries_[0], (Ipv4{192, 168, 0, 3}));

  state_->config->with_locked([](Config& c) {
    c.last_ip = "10.0.0.3";
    c.server_key = "k";
  });
  const char* refused[] = {"192.168.01.3", "192.168.0.3.4", " 192.168.0.3", "192.168.0.3 ", "256.1.1.1",
                           "1.2.3",        "",              "1.2.3.-4",     "+1.2.3.4",     "0x1.2.3.4"};
  for (const char* ip : refused) {
    // Built with dump() so that the address is quoted properly whatever it holds. Reading the
    // scripts on each pass empties the queue, so the comparison also proves that one address gives
    // exactly one failure.
    post(nlohmann::json{{"t", "manual"}, {"ip", ip}}.dump());
    EXPECT_EQ(scripts(), std::vector<std::string>{
                             R"(window.__olvioFail&&__olvioFail("IP inválido.","10.0.0.3","1.0.11",true))"})
        << ip;
  }
  // The count of discoveries stays at the one from the valid address at the top: neither the ten
  // refused texts nor this one started a search.
  post(R"({"t":"manual","ip":3})");  // not a string: the empty text
  EXPECT_EQ(scripts().size(), 1u);
  EXPECT_EQ(discoveries_.size(), 1u);
}

TEST(Ipv4Strict, Table) {
  EXPECT_EQ(parse_ipv4_strict("0.0.0.0"), (Ipv4{0, 0, 0, 0}));
  EXPECT_EQ(parse_ipv4_strict("255.255.255.255"), (Ipv4{255, 255, 255, 255}));
  for (const char* bad : {"1.2.3.4.", ".1.2.3", "1..2.3", "01.2.3.4", "1.2.3.1000", "1234.1.1.1", "1.2.3.4\n",
                          "255.255.255.256", "1.2.3.4 "})
    EXPECT_FALSE(parse_ipv4_strict(bad)) << bad;
}

TEST_F(IpcFixture, ForgetKeepsOrgAndThemeAndSaves) {
  // All four fields are filled, so the test can tell what is cleared (address and key) from what
  // stays (organisation and theme).
  state_->config->with_locked([](Config& c) { c = Config{"org", "10.0.0.3", "k", true}; });
  post(R"({"t":"forget"})");
  EXPECT_EQ(state_->config->copy(), (Config{"org", std::nullopt, std::nullopt, true}));
  // The file is compared as one text: cleared fields are written as null, not left out, and the
  // keys come in alphabetical order.
  EXPECT_EQ(saved_file(), R"({"dark":true,"lastIp":null,"org":"org","servidorChave":null})");
  EXPECT_EQ(discoveries_.size(), 1u);
}

TEST_F(IpcFixture, SetThemeSavesWithoutTellingThePage) {
  post(R"({"t":"setTheme","dark":true})");
  EXPECT_TRUE(state_->config->copy().dark);
  EXPECT_EQ(saved_file(), R"({"dark":true,"lastIp":null,"org":null,"servidorChave":null})");
  // The theme is true from the first message, so reading a wrong type as false shows up as a real
  // change here and not as a value left alone.
  post(R"({"t":"setTheme","dark":"true"})");  // not a boolean: false
  EXPECT_FALSE(state_->config->copy().dark);
  EXPECT_EQ(queue_->take().size(), 0u);
}

TEST_F(IpcFixture, LoadedRepeatsTheUpdateNotice) {
  post(R"({"t":"loaded"})");
  EXPECT_TRUE(scripts().empty());
  // The notice is kept after it has been sent. Each "loaded" stands for a fresh document that
  // knows nothing of earlier scripts, so two of them give the same script twice.
  state_->update_notice->set(UpdateNotice{"1.0.12", true});
  post(R"({"t":"loaded"})");
  post(R"({"t":"loaded"})");
  EXPECT_EQ(scripts(), (std::vector<std::string>{R"(window.__olvioUpdate&&__olvioUpdate("1.0.12",true))",
                                                 R"(window.__olvioUpdate&&__olvioUpdate("1.0.12",true))"}));
}

TEST_F(IpcFixture, LoadedShowsTheLostBannerWhileTheServerIsLost) {
  // Both facts are set before the page loads, and the scripts are compared in order: the update
  // notice first, then the lost connection.
  state_->update_notice->set(UpdateNotice{"1.0.12", false});
  state_->connection_lost->set(true);
  post(R"({"t":"loaded"})");
  EXPECT_EQ(scripts(), (std::vector<std::string>{R"(window.__olvioUpdate&&__olvioUpdate("1.0.12",false))",
                                                 "window.__olvioConnection&&__olvioConnection(true)"}));
  // Once both are cleared the page gets no script at all, not one saying that the connection is
  // fine.
  state_->connection_lost->set(false);
  state_->update_notice->set(std::nullopt);
  post(R"({"t":"loaded"})");
  EXPECT_TRUE(scripts().empty());
}

// Once the watch ends: the page that could not be fetched, else a reload when the
// server moved, else nothing at all.
TEST_F(IpcFixture, WatchReporterGoesBackToTheFailedPageOrReloads) {
  const WatchReporter report = watch_reporter(state_);
  report.connection(true);
  report.connection(false);
  EXPECT_EQ(scripts(), (std::vector<std::string>{"window.__olvioConnection&&__olvioConnection(true)",
                                                 "window.__olvioConnection&&__olvioConnection(false)"}));
  // With no failed page noted, the argument decides: false leaves the page alone, true means the
  // server moved and asks for a reload.
  report.back(false);
  EXPECT_TRUE(queue_->take().empty());
  report.back(true);
  EXPECT_EQ(scripts(), std::vector<std::string>{"window.__olvioReload&&__olvioReload()"});
  for (bool moved : {false, true}) {
    // A failed page wins over a reload whether or not the server moved. It is cleared once used,
    // so it has to be set again on each pass; left in place, it would send the window back there
    // after a later outage too.
    state_->failed_page->set("olvio://localhost/mesas");
    report.back(moved);
    const auto events = queue_->take();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(std::get<Navigate>(events[0]).url, "olvio://localhost/mesas");
    EXPECT_EQ(state_->failed_page->copy(), std::nullopt);
  }
}

TEST_F(IpcFixture, NotifyCallCutsAt200Characters) {
  std::string text;
  // The cut counts characters, not bytes: 200 of these take 400 bytes, hence substr(0, 400) below.
  // Counting bytes would keep only 100 of them.
  for (int i = 0; i < 250; ++i) text += "\xC3\xA9";  // 250 two-byte characters
  post(nlohmann::json{{"t", "notifyCall"}, {"text", text}}.dump());
  auto events = queue_->take();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(std::get<Notify>(events[0]).text, text.substr(0, 400));
  post(R"({"t":"notifyCall","text":"curto"})");
  EXPECT_EQ(std::get<Notify>(queue_->take().at(0)).text, "curto");
}

TEST_F(IpcFixture, ServicesReceiveTheirFields) {
  post(R"({"t":"http","id":42,"method":"GET","path":"/api/ping"})");
  ASSERT_EQ(http_.size(), 1u);
  EXPECT_EQ(http_[0].id, 42);
  post(R"({"t":"speak","text":"mesa 4"})");
  post(R"({"t":"saveFile","name":"a.pdf","mime":"application/pdf","data":"data:,x"})");
  // The name is not a string and the type is missing, so both become empty, yet the call goes
  // through because "data" is text, even if empty. That gives the record "||".
  post(R"({"t":"saveFile","name":1,"data":""})");
  post(R"({"t":"saveFailed"})");
  post(R"({"t":"openUpdate"})");
  EXPECT_EQ(spoken_, std::vector<std::string>{"mesa 4"});
  EXPECT_EQ(saved_, (std::vector<std::string>{"a.pdf|application/pdf|data:,x", "||"}));
  EXPECT_EQ(toasts_, std::vector<std::string>{"Não foi possível salvar o arquivo."});
#ifdef _WIN32
  EXPECT_EQ(opened_, std::vector<std::string>{std::string(CLOUD_BASE_URL) + "/app/garcom/windows"});
#else
  EXPECT_EQ(opened_, std::vector<std::string>{std::string(CLOUD_BASE_URL) + "/app/garcom/linux"});
#endif
}

// The download hook sends data null when it could not read the blob: that is a
// failed save, not an empty file.
TEST_F(IpcFixture, SaveFileWithoutTextDataFailsAndSavesNothing) {
  const char* refused[] = {
      R"({"t":"saveFile","name":"a.pdf","mime":"application/pdf","data":null})",
      R"({"t":"saveFile","name":"a.pdf","mime":"application/pdf"})",
      R"({"t":"saveFile","name":"a.txt","mime":"text/plain","data":7})",
      R"({"t":"saveFile","name":"a.txt","mime":"text/plain","data":["data:,eA=="]})",
      R"({"t":"saveFile","name":"a.txt","mime":"text/plain","data":{"x":"data:,eA=="}})",
  };
  // The toasts are cleared at the end of each pass, so every refused message has to produce its
  // own.
  for (const char* text : refused) {
    post(text);
    EXPECT_TRUE(saved_.empty()) << text;
    EXPECT_EQ(toasts_, std::vector<std::string>{"Não foi possível salvar o arquivo."}) << text;
    toasts_.clear();
  }
}

TEST_F(IpcFixture, RestartAndExitArePosted) {
  post(R"({"t":"restart"})");
  // Neither message acts by itself: both wait as events for whoever reads the queue, in the order
  // they were posted.
  post(R"({"t":"exit"})");
  auto events = queue_->take();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_TRUE(std::holds_alternative<Restart>(events[0]));
  EXPECT_TRUE(std::holds_alternative<Exit>(events[1]));
}

TEST_F(IpcFixture, ReportFailureReadsConfig) {
  // The text goes into the script as a JSON literal, so its quotes and line break arrive escaped
  // and cannot end the string early.
  report_failure(*state_, "linha \"1\"\nlinha 2");
  EXPECT_EQ(scripts(), std::vector<std::string>{
                           R"(window.__olvioFail&&__olvioFail("linha \"1\"\nlinha 2",null,"1.0.11",false))"});
}

}  // namespace
}  // namespace olvio
