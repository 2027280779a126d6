// The Windows process calls against a real child: olvio_windows_process_helper.exe,
// whose behaviour the test picks through OLVIO_HELPER (it inherits our environment).
// net_process_test.py gives its path in OLVIO_TEST_HELPER and a scratch folder in OLVIO_TEST_DIR.
#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/paths.hpp"
#include "platform/process.hpp"
#include "support/files.hpp"

namespace olvio {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

std::filesystem::path from_environment(const wchar_t* name) {
  const wchar_t* value = _wgetenv(name);
  return value != nullptr ? std::filesystem::path(value) : std::filesystem::path();
}

// Whether the process with this id has ended within the limit (or was gone already).
bool ended_within(DWORD pid, std::chrono::milliseconds limit) {
  HANDLE process = ::OpenProcess(SYNCHRONIZE, FALSE, pid);
  if (process == nullptr) return true;
  const bool ended = ::WaitForSingleObject(process, static_cast<DWORD>(limit.count())) == WAIT_OBJECT_0;
  ::CloseHandle(process);
  return ended;
}

void kill_process(DWORD pid) {
  if (HANDLE process = ::OpenProcess(PROCESS_TERMINATE, FALSE, pid)) {
    ::TerminateProcess(process, 1);
    ::CloseHandle(process);
  }
}

class WindowsProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto helper = from_environment(L"OLVIO_TEST_HELPER");
    const auto scratch = from_environment(L"OLVIO_TEST_DIR");
    ASSERT_TRUE(std::filesystem::is_regular_file(helper)) << "OLVIO_TEST_HELPER";
    ASSERT_TRUE(std::filesystem::is_directory(scratch)) << "OLVIO_TEST_DIR";
    // Where an installed client lives may have spaces and accents in its name.
    const std::string test = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    dir_ = scratch / (std::wstring(test.begin(), test.end()) + L" ação");
    std::filesystem::create_directories(dir_);
    build_ = dir_ / L"olvio-garcom.novo.exe";
    std::filesystem::copy_file(helper, build_, std::filesystem::copy_options::overwrite_existing);
    pid_file_ = dir_ / L"pid.txt";
    ::SetEnvironmentVariableW(L"OLVIO_HELPER_PID_FILE", pid_file_.c_str());
  }
  void TearDown() override {
    for (const DWORD pid : started_pids()) kill_process(pid);
    ::SetEnvironmentVariableW(L"OLVIO_HELPER", nullptr);
    ::SetEnvironmentVariableW(L"OLVIO_HELPER_PID_FILE", nullptr);
  }
  static void helper_mode(const wchar_t* mode) { ::SetEnvironmentVariableW(L"OLVIO_HELPER", mode); }
  // The ids of the sleeping copy the helper started and of the helper, once written.
  std::vector<DWORD> started_pids() const {
    std::istringstream text(test::read_text(pid_file_));
    std::vector<DWORD> pids;
    for (unsigned long pid = 0; pids.size() < 2 && text >> pid;) pids.push_back(static_cast<DWORD>(pid));
    return pids;
  }
  std::optional<DWORD> left_pid() const {
    const auto pids = started_pids();
    if (pids.empty()) return std::nullopt;
    return pids[0];
  }

  std::filesystem::path dir_, build_, pid_file_;
};

TEST_F(WindowsProcess, SelfTestReadsTheVersionWithItsLineBreakAndTheExitStatus) {
  helper_mode(L"print");
  auto run = platform::run_for_output(build_, "--versao", 30s, 256);
  ASSERT_TRUE(run) << run.error();
  EXPECT_EQ(run->out, "1.0.11\r\n");
  EXPECT_EQ(run->exit_status, 0);
  EXPECT_FALSE(run->out_cut);

  helper_mode(L"exit3");
  run = platform::run_for_output(build_, "--versao", 30s, 256);
  ASSERT_TRUE(run) << run.error();
  EXPECT_EQ(run->out, "");
  EXPECT_EQ(run->exit_status, 3);

  EXPECT_FALSE(platform::run_for_output(dir_ / L"nao-existe.exe", "--versao", 30s, 256));
}

// A hanging build that has started another program: the limit ends both, through
// the job object, not only the build.
TEST_F(WindowsProcess, SelfTestPastTheLimitKillsTheBuildAndWhatItStarted) {
  helper_mode(L"hang");
  const auto start = Clock::now();
  const auto run = platform::run_for_output(build_, "--versao", 3s, 256);
  const auto took = Clock::now() - start;
  ASSERT_FALSE(run);
  EXPECT_EQ(run.error(), "não terminou em 3 s");
  EXPECT_GE(took, 2500ms);
  EXPECT_LT(took, 30s);
  const auto sleeper = left_pid();
  ASSERT_TRUE(sleeper) << "the helper did not start its child";
  EXPECT_TRUE(ended_within(*sleeper, 10s)) << "the build's child outlived the limit";
}

// A build that exits while something it started still holds its standard streams:
// the run ends with the build, it does not wait for the pipes to close.
TEST_F(WindowsProcess, SelfTestEndsWithTheBuildEvenWhileItsChildHoldsThePipes) {
  helper_mode(L"leave");
  const auto start = Clock::now();
  const auto run = platform::run_for_output(build_, "--versao", 20s, 256);
  ASSERT_TRUE(run) << run.error();
  EXPECT_LT(Clock::now() - start, 15s);
  EXPECT_EQ(run->out, "1.0.11\r\n");
  EXPECT_EQ(run->exit_status, 0);
}

// Both pipes are drained while the build runs: a megabyte on standard error (far
// more than a pipe holds) must not stall it, and a megabyte on standard output is
// kept only up to the cap.
TEST_F(WindowsProcess, SelfTestDrainsBothStreamsAndKeepsOutputUpToTheCap) {
  helper_mode(L"flood-err");
  auto run = platform::run_for_output(build_, "--versao", 30s, 256);
  ASSERT_TRUE(run) << run.error();
  EXPECT_EQ(run->out, "1.0.11\r\n");

  helper_mode(L"flood-out");
  run = platform::run_for_output(build_, "--versao", 30s, 4096);
  ASSERT_TRUE(run) << run.error();
  EXPECT_EQ(run->out, std::string(4096, 'o'));
  EXPECT_TRUE(run->out_cut);
  EXPECT_EQ(run->exit_status, 0);
}

// The argument reaches the child exactly as given, by the rules CommandLineToArgvW
// splits a command line with.
TEST_F(WindowsProcess, ArgumentIsQuotedSoTheChildSplitsItBackUnchanged) {
  helper_mode(L"args");
  for (const std::string arg : {"--versao", "", "dois nomes", "aspas\"dentro", "barra\\\"aspas", "fim\\", "fim com espaço\\",
                                "\\\\servidor\\pasta", "tab\tnova\nlinha", "ação"}) {
    const auto run = platform::run_for_output(build_, arg, 30s, 256);
    ASSERT_TRUE(run) << run.error();
    EXPECT_EQ(run->out, arg + "\n") << arg;
  }
}

// The build gets the three standard handles and nothing else of the client, even a
// handle the client made inheritable.
TEST_F(WindowsProcess, SelfTestInheritsNoHandleButItsStandardStreams) {
  SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  const auto marker = dir_ / L"marca.txt";
  HANDLE file = ::CreateFileW(marker.c_str(), GENERIC_WRITE, FILE_SHARE_READ, &inheritable, CREATE_ALWAYS, 0, nullptr);
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  ::SetEnvironmentVariableW(L"OLVIO_HELPER_HANDLE", std::to_wstring(reinterpret_cast<std::uintptr_t>(file)).c_str());
  helper_mode(L"handle");
  const auto run = platform::run_for_output(build_, "--versao", 30s, 256);
  ::CloseHandle(file);
  ::SetEnvironmentVariableW(L"OLVIO_HELPER_HANDLE", nullptr);
  ASSERT_TRUE(run) << run.error();
  EXPECT_EQ(run->out, "nao herdado");
}

TEST_F(WindowsProcess, ExecutablePathIsThisProgram) {
  const auto path = platform::executable_path();
  ASSERT_TRUE(path);
  EXPECT_TRUE(path->is_absolute());
  EXPECT_EQ(path->filename(), L"olvio_windows_platform_tests.exe");
  EXPECT_TRUE(std::filesystem::is_regular_file(*path));
}

// The restart: the new client starts with no arguments and start_process does not
// wait for it.
TEST_F(WindowsProcess, StartProcessStartsTheProgramWithoutWaiting) {
  helper_mode(L"leave");  // starts a sleeper, writes its id, exits
  const auto start = Clock::now();
  ASSERT_TRUE(platform::start_process(build_));
  for (int i = 0; i < 200 && !left_pid(); ++i) std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(left_pid()) << "the program did not run";
  EXPECT_LT(Clock::now() - start, 15s);
  EXPECT_FALSE(platform::start_process(dir_ / L"nao-existe.exe"));

  helper_mode(L"hang");  // would hold a waiting caller for two minutes
  std::filesystem::remove(pid_file_);
  const auto started = Clock::now();
  ASSERT_TRUE(platform::start_process(build_));
  EXPECT_LT(Clock::now() - started, 5s);
  for (int i = 0; i < 200 && started_pids().size() < 2; ++i) std::this_thread::sleep_for(50ms);
  EXPECT_EQ(started_pids().size(), 2u);  // both are ended in TearDown
}

// The speech programs are found by name on PATH; only exit status 0 counts.
TEST_F(WindowsProcess, RunToEndFindsTheProgramByNameAndReportsItsStatus) {
  const auto bin = dir_ / L"bin";
  std::filesystem::create_directories(bin);
  std::filesystem::copy_file(build_, bin / L"espeak-ng.exe");
  const std::wstring old_path = _wgetenv(L"PATH") != nullptr ? _wgetenv(L"PATH") : L"";
  ::SetEnvironmentVariableW(L"PATH", (bin.native() + L";" + old_path).c_str());
  helper_mode(L"print");
  EXPECT_TRUE(platform::run_to_end({"espeak-ng", "-v", "pt-br", "Mesa 4 pronta"}));
  helper_mode(L"exit3");
  EXPECT_FALSE(platform::run_to_end({"espeak-ng", "Mesa 4"}));
  EXPECT_FALSE(platform::run_to_end({"nao-existe-olvio"}));
  EXPECT_FALSE(platform::run_to_end({}));
  ::SetEnvironmentVariableW(L"PATH", old_path.c_str());
}

// A program named alone is never taken from the executable's folder or the working
// folder, which CreateProcessW would search first: a client downloaded by hand runs
// from Downloads, where a page can save "spd-say.exe". Nor from a folder PATH names
// relatively (the working folder's again), nor by a path in place of the name.
TEST_F(WindowsProcess, RunToEndNeverRunsAProgramBesideTheClientOrInTheWorkingFolder) {
  helper_mode(L"print");  // exits 0 wherever it runs
  const std::wstring file = L"olvio-fala-teste.exe";
  const auto beside = platform::executable_path()->parent_path() / file;
  const auto working = dir_ / L"trabalho";
  const auto bin = dir_ / L"bin";
  for (const auto& folder : {working / L"rel", bin}) std::filesystem::create_directories(folder);
  for (const auto& copy : {beside, working / file, working / L"rel" / file, bin / file})
    std::filesystem::copy_file(build_, copy, std::filesystem::copy_options::overwrite_existing);
  const auto old_working = std::filesystem::current_path();
  const std::wstring old_path = _wgetenv(L"PATH") != nullptr ? _wgetenv(L"PATH") : L"";
  std::filesystem::current_path(working);
  const std::wstring planted = L".;rel;\\rel;" + beside.parent_path().native() + L";" + working.native() + L";";
  ::SetEnvironmentVariableW(L"PATH", (planted + old_path).c_str());
  const std::string by_path = platform::path_to_utf8(working / file);
  EXPECT_FALSE(platform::run_to_end({"olvio-fala-teste", "Mesa 4"}));
  EXPECT_FALSE(platform::run_to_end({by_path, "Mesa 4"}));
  // The same program in an absolute folder of PATH's own is found.
  ::SetEnvironmentVariableW(L"PATH", (planted + L"\"" + bin.native() + L"\";" + old_path).c_str());
  EXPECT_TRUE(platform::run_to_end({"olvio-fala-teste", "Mesa 4"}));
  ::SetEnvironmentVariableW(L"PATH", old_path.c_str());
  std::filesystem::current_path(old_working);
  std::filesystem::remove(beside);
}

}  // namespace
}  // namespace olvio
