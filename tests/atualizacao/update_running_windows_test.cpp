// The update with the client running, under Wine: the cycle's two renames move the
// running build aside, the restart starts the new build through the seam, and the
// previous build's ".old" stays while a process still runs from it, so that a later
// cycle removes it only once that process has ended. Windows renames a running
// program but neither deletes nor replaces it. The running clients are the build
// stand-in started without arguments (tests/atualizacao/update_build_windows.cpp).
#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <string>
#include <thread>

#include "atualizacao/update_fixture.hpp"
#include "main/event_handler.hpp"
#include "platform/process.hpp"

namespace olvio {
namespace {

using namespace olvio::test;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

struct RunningClient {
  HANDLE process = nullptr;
  DWORD id = 0;
  std::string answer;  // what it answers to "--versao": which build it runs
};

class RunningClientUpdate : public UpdateTest {
 protected:
  void TearDown() override {
    for (RunningClient& client : clients_) end(client);
    ::SetEnvironmentVariableW(L"OLVIO_BUILD_STARTED", nullptr);
  }

  // The next client to start reports to a file of its own.
  fs::path expect_start() {
    const fs::path report = folder_.dir.path / ("started-" + std::to_string(clients_.size()) + ".txt");
    ::SetEnvironmentVariableW(L"OLVIO_BUILD_STARTED", report.c_str());
    return report;
  }

  // The client that reported to `report`, once it has (30 s at most).
  RunningClient& started(const fs::path& report) {
    RunningClient client;
    for (int i = 0; i < 1500; ++i) {
      if (const auto text = read_file(report)) {
        const std::size_t space = text->find(' ');
        client.id = static_cast<DWORD>(std::stoul(text->substr(0, space)));
        client.answer = text->substr(space + 1);
        client.process = ::OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, client.id);
        break;
      }
      std::this_thread::sleep_for(20ms);
    }
    clients_.push_back(client);
    return clients_.back();
  }

  // The client as a user starts it: the executable, no arguments.
  RunningClient& start_client() {
    const fs::path report = expect_start();
    std::wstring line = L"\"" + folder_.exe.wstring() + L"\"";
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION info{};
    if (::CreateProcessW(folder_.exe.c_str(), line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                         &info)) {
      ::CloseHandle(info.hThread);
      ::CloseHandle(info.hProcess);
    }
    return started(report);
  }

  static bool running(const RunningClient& client) {
    return client.process != nullptr && ::WaitForSingleObject(client.process, 0) == WAIT_TIMEOUT;
  }

  static void end(RunningClient& client) {
    if (client.process == nullptr) return;
    ::TerminateProcess(client.process, 1);
    ::WaitForSingleObject(client.process, 30'000);
    ::CloseHandle(client.process);
    client.process = nullptr;
  }

  std::deque<RunningClient> clients_;  // kept in place: the tests hold references
};

TEST_F(RunningClientUpdate, RestartRunsTheNewBuildAndALaterStartRemovesTheOldOnceItEnded) {
  RunningClient& old_client = start_client();
  ASSERT_TRUE(running(old_client));
  EXPECT_EQ(old_client.answer, "1.0.11\n");
  *state_->connected = false;
  offer("1.0.12");

  ASSERT_EQ(run_update_cycle(options_, hooks_), CycleOutcome::Installed);
  EXPECT_EQ(events(), std::vector<std::string>{"Restart"});
  EXPECT_EQ(update_files(folder_), (UpdateFiles{NEW_BUILD, std::nullopt, OLD_BUILD}));
  EXPECT_TRUE(running(old_client)) << "the renames ended the running client";

  // The Restart as the UI thread handles it, with the seam's detached start.
  UiPort ui;
  ui.start_process = [](const fs::path& exe) { return platform::start_process(exe); };
  EventHandler handler{ui, folder_.exe, true};
  const fs::path report = expect_start();
  EXPECT_EQ(handle_app_event(handler, Restart{}), LoopControl::Exit);
  RunningClient& new_client = started(report);
  ASSERT_TRUE(running(new_client)) << "the restart started nothing";
  EXPECT_EQ(new_client.answer, "1.0.12\n");

  // The new client's first cycle, while the old one still runs from ".old".
  offer("1.0.11");
  EXPECT_EQ(run_update_cycle(options_, hooks_), CycleOutcome::Nothing);
  EXPECT_EQ(update_files(folder_), (UpdateFiles{NEW_BUILD, std::nullopt, OLD_BUILD}));

  end(old_client);
  EXPECT_EQ(run_update_cycle(options_, hooks_), CycleOutcome::Nothing);
  EXPECT_EQ(update_files(folder_), (UpdateFiles{NEW_BUILD, std::nullopt, std::nullopt}));
  EXPECT_TRUE(running(new_client));
}

// An older client still running from ".old" keeps the executable from being renamed
// there: the attempt fails with the rename's text, leaves the tested build for the
// next clean-up, and the next cycle after that client ended installs.
TEST_F(RunningClientUpdate, OlderClientRunningFromTheOldFileFailsTheRenameUntilItEnds) {
  RunningClient& older = start_client();
  ASSERT_TRUE(running(older));
  offer("1.0.12");
  ASSERT_EQ(run_update_cycle(options_, hooks_), CycleOutcome::Installed);  // the older client is ".old" now
  events();

  const std::string newest = build_printing("1.0.13\n");
  offer("1.0.13", {{"file", "build"}}, newest);
  capture_stderr();
  EXPECT_EQ(run_update_cycle(options_, hooks_), CycleOutcome::Failed);
  const std::string logged = captured_stderr();
  const std::string failure = "atualização 1.0.13: renomear " + folder_.exe.string() + ": ";
  EXPECT_TRUE(logged.starts_with(failure) && logged.size() > failure.size() + 1) << logged;
  // The path is UTF-8 text, whatever the system's code page.
  EXPECT_NE(logged.find("\\olvio-atualiza\xC3\xA7\xC3\xA3o-"), std::string::npos) << logged;
  EXPECT_EQ(events(), std::vector<std::string>{"Script " + update_script("1.0.13", false)});
  EXPECT_EQ(update_files(folder_), (UpdateFiles{NEW_BUILD, newest, OLD_BUILD}));
  EXPECT_TRUE(running(older));

  end(older);
  EXPECT_EQ(run_update_cycle(options_, hooks_), CycleOutcome::Installed);
  EXPECT_EQ(update_files(folder_), (UpdateFiles{newest, std::nullopt, NEW_BUILD}));
}

}  // namespace
}  // namespace olvio
