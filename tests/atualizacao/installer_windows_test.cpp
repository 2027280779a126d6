// The installer on a running executable: a copy of olvio_windows_process_helper.exe
// runs as olvio-garcom.exe while install_update puts a new build in its place.
// Windows renames a running program but neither replaces nor deletes it, so the
// previous build leaves by a rename and its ".old" stays until a start after it ended.
// platform.py gives the helper's path in OLVIO_TEST_HELPER and a scratch folder in
// OLVIO_TEST_DIR.
#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "atualizacao/installer.hpp"
#include "platform/process.hpp"
#include "support/files.hpp"

namespace olvio {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

fs::path from_environment(const wchar_t* name) {
  const wchar_t* value = _wgetenv(name);
  return value != nullptr ? fs::path(value) : fs::path();
}

class RunningInstall : public ::testing::Test {
 protected:
  void SetUp() override {
    const fs::path helper = from_environment(L"OLVIO_TEST_HELPER");
    const fs::path scratch = from_environment(L"OLVIO_TEST_DIR");
    ASSERT_TRUE(fs::is_regular_file(helper)) << "OLVIO_TEST_HELPER";
    ASSERT_TRUE(fs::is_directory(scratch)) << "OLVIO_TEST_DIR";
    dir_ = scratch / L"instalação em uso";
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    exe_ = dir_ / L"olvio-garcom.exe";
    fs::copy_file(helper, exe_);
  }
  void TearDown() override {
    if (process_ != nullptr) {
      ::TerminateProcess(process_, 1);
      ::WaitForSingleObject(process_, 30'000);
      ::CloseHandle(process_);
    }
    ::SetEnvironmentVariableW(L"OLVIO_HELPER", nullptr);
  }

  // The client as it runs: the executable started and sleeping.
  bool start_exe() {
    ::SetEnvironmentVariableW(L"OLVIO_HELPER", L"sleep");
    std::wstring line = L"\"" + exe_.wstring() + L"\"";
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION info{};
    const bool started =
        ::CreateProcessW(exe_.c_str(), line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &info);
    ::SetEnvironmentVariableW(L"OLVIO_HELPER", nullptr);
    if (!started) return false;
    ::CloseHandle(info.hThread);
    process_ = info.hProcess;
    return true;
  }
  bool still_running() const { return ::WaitForSingleObject(process_, 0) == WAIT_TIMEOUT; }
  bool end_exe() {
    const bool ended = ::TerminateProcess(process_, 1) && ::WaitForSingleObject(process_, 30'000) == WAIT_OBJECT_0;
    ::CloseHandle(process_);
    process_ = nullptr;
    return ended;
  }

  fs::path dir_, exe_;
  HANDLE process_ = nullptr;
};

TEST_F(RunningInstall, FileNamesAreTheWindowsOnes) {
  EXPECT_EQ(new_build_path(exe_), dir_ / L"olvio-garcom.novo.exe");
  EXPECT_EQ(previous_build_path(exe_), dir_ / L"olvio-garcom.exe.old");
}

TEST_F(RunningInstall, TwoRenamesReplaceTheRunningExecutableAndALaterStartRemovesTheOld) {
  const std::string old_bytes = test::read_text(exe_);
  ASSERT_FALSE(old_bytes.empty());
  // The same program with bytes after its image: Windows loads it all the same.
  const std::string new_bytes = old_bytes + std::string("\0nova versão", 13);
  ASSERT_TRUE(start_exe()) << ::GetLastError();

  ::SetEnvironmentVariableW(L"OLVIO_HELPER", L"print");  // the new build's self-test answers "1.0.11\r\n"
  const auto installed = install_update(new_bytes, "1.0.11", exe_, 60s);
  ASSERT_TRUE(installed) << installed.error();

  EXPECT_EQ(test::read_text(exe_), new_bytes);
  EXPECT_EQ(test::read_text(previous_build_path(exe_)), old_bytes);
  EXPECT_FALSE(fs::exists(new_build_path(exe_)));
  EXPECT_TRUE(still_running()) << "the renames ended the running build";
  // The new build is a working program under the executable's name.
  const auto run = platform::run_for_output(exe_, "--versao", 60s, 256);
  ASSERT_TRUE(run) << run.error();
  EXPECT_EQ(run->out, "1.0.11\r\n");

  // A start while the previous build still runs cannot delete it, and goes on.
  remove_leftovers(exe_);
  EXPECT_TRUE(fs::exists(previous_build_path(exe_)));
  EXPECT_EQ(test::read_text(exe_), new_bytes);

  ASSERT_TRUE(end_exe());
  remove_leftovers(exe_);
  EXPECT_FALSE(fs::exists(previous_build_path(exe_)));
  EXPECT_FALSE(fs::exists(new_build_path(exe_)));
  EXPECT_EQ(test::read_text(exe_), new_bytes);
}

}  // namespace
}  // namespace olvio
