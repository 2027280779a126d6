#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <thread>
#include <vector>

#include "janela/desktop.hpp"

namespace olvio {
namespace {

// Stand-in speech programs on PATH that record their arguments (one per line)
// and exit with a chosen status.
class Speech : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/olvio-speech-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    old_path_ = std::getenv("PATH") ? std::getenv("PATH") : "";
    ::setenv("PATH", dir_.c_str(), 1);
  }
  void TearDown() override {
    ::setenv("PATH", old_path_.c_str(), 1);
    std::filesystem::remove_all(dir_);
  }
  void program(const std::string& name, int status) {
    const auto path = dir_ / name;
    std::ofstream(path) << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > " << (dir_ / (name + ".args")).string()
                        << ".tmp\n/bin/mv " << (dir_ / (name + ".args")).string() << ".tmp " << (dir_ / (name + ".args")).string()
                        << "\nexit " << status << "\n";
    ::chmod(path.c_str(), 0755);
  }
  std::string args(const std::string& name) {
    std::ifstream in(dir_ / (name + ".args"));
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }
  // The programs run on a worker: wait (bounded) for the one expected to run last.
  bool wait_for(const std::string& name) {
    for (int i = 0; i < 500; ++i) {
      if (std::filesystem::exists(dir_ / (name + ".args"))) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
  std::filesystem::path dir_;
  std::string old_path_;
};

TEST_F(Speech, FirstProgramThatSucceedsIsTheLast) {
  program("spd-say", 0);
  program("espeak-ng", 0);
  speak_text("Mesa 4 pediu a conta");
  ASSERT_TRUE(wait_for("spd-say"));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(args("spd-say"), "-l\npt-BR\n-w\n--\nMesa 4 pediu a conta\n");
  EXPECT_FALSE(std::filesystem::exists(dir_ / "espeak-ng.args"));
}

TEST_F(Speech, FallsBackWhenTheFirstFailsOrIsMissing) {
  program("spd-say", 1);
  program("espeak-ng", 0);
  speak_text("-w --help");  // read as text, never as options
  ASSERT_TRUE(wait_for("espeak-ng"));
  EXPECT_EQ(args("espeak-ng"), "-v\npt-br\n--\n-w --help\n");

  std::filesystem::remove(dir_ / "spd-say");
  std::filesystem::remove(dir_ / "espeak-ng.args");
  speak_text("sem spd-say");
  ASSERT_TRUE(wait_for("espeak-ng"));
  EXPECT_EQ(args("espeak-ng"), "-v\npt-br\n--\nsem spd-say\n");
}

TEST_F(Speech, LengthLimits) {
  program("spd-say", 0);
  speak_text("");
  std::string long_text;
  for (int i = 0; i < 201; ++i) long_text += "\xC3\xA9";  // 201 characters, 402 bytes
  speak_text(long_text);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_FALSE(std::filesystem::exists(dir_ / "spd-say.args"));
  speak_text(long_text.substr(2));  // exactly 200 characters
  ASSERT_TRUE(wait_for("spd-say"));
}

TEST_F(Speech, AtMostFourProgramsAtOnceAndTheRestDropped) {
  // Each program notes its start and then speaks until released (10 s at most).
  const auto starts = dir_ / "starts";
  const auto release = dir_ / "release";
  std::ofstream(dir_ / "spd-say") << "#!/bin/sh\necho \"$5\" >> " << starts.string() << "\ni=0\nwhile [ ! -e "
                                  << release.string() << " ] && [ $i -lt 100 ]; do /bin/sleep 0.1; i=$((i+1)); done\n";
  ::chmod((dir_ / "spd-say").c_str(), 0755);
  const auto started = [&] {
    std::ifstream in(starts);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  };
  std::this_thread::sleep_for(std::chrono::milliseconds(500));  // the workers of the tests before have ended
  for (int i = 1; i <= 10; ++i) speak_text("pedido " + std::to_string(i));
  for (int i = 0; i < 500 && started().size() < 4; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // time for a fifth, were there one
  auto first = started();
  std::sort(first.begin(), first.end());
  EXPECT_EQ(first, (std::vector<std::string>{"pedido 1", "pedido 2", "pedido 3", "pedido 4"}));

  // Once they end, speech is taken again.
  std::ofstream(release).put('x');
  bool again = false;
  for (int i = 0; i < 100 && !again; ++i) {
    speak_text("depois");
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const auto now = started();
    again = std::find(now.begin(), now.end(), "depois") != now.end();
  }
  EXPECT_TRUE(again);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the last programs end before the folder goes
}

}  // namespace
}  // namespace olvio
