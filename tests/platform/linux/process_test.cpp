#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>
#include <thread>
#include <vector>

#include "atualizacao/update_files.hpp"
#include "atualizacao/installer.hpp"
#include "janela/desktop.hpp"
#include "platform/process.hpp"

namespace olvio {
namespace {

// "Restart" starts the executable again with no arguments, in this working
// directory and environment, without waiting for it.
TEST(StartProcess, StartsTheProgramWithoutArgumentsAndDoesNotWait) {
  char tmpl[] = "/tmp/olvio-process-XXXXXX";
  const std::filesystem::path dir = ::mkdtemp(tmpl);
  const auto exe = dir / "olvio-garcom";
  const auto record = dir / "started";
  const auto go = dir / "go";
  // The program waits (bounded) for a file the test makes only after start_process has
  // returned, so a start that waited for the program would show as "sem go".
  std::ofstream(exe) << "#!/bin/sh\nstate='sem go'\nfor i in $(seq 100); do [ -e " << go.string()
                     << " ] && state=go && break; sleep 0.05; done\n"
                     << "echo \"$state $# $PWD $OLVIO_TEST_MARK\" > " << record.string() << ".tmp\n"
                     << "mv " << record.string() << ".tmp " << record.string() << "\n";
  ::chmod(exe.c_str(), 0755);
  ::setenv("OLVIO_TEST_MARK", "herdado", 1);

  ASSERT_TRUE(platform::start_process(exe));
  std::ofstream(go) << "";

  for (int i = 0; i < 500 && !std::filesystem::exists(record); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  std::ifstream in(record);
  const std::string line{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  EXPECT_EQ(line, "go 0 " + std::filesystem::current_path().string() + " herdado\n");

  EXPECT_FALSE(platform::start_process(dir / "nao-existe"));
  ::unsetenv("OLVIO_TEST_MARK");
  std::filesystem::remove_all(dir);
}

// Every way the client starts a program, while it holds descriptors that are not
// close-on-exec, as curl's pooled connections and its own socket pair are: the
// program gets its three standard streams and nothing else.
class StartedPrograms : public ::testing::Test {
 protected:
  void SetUp() override {
    old_path_ = std::getenv("PATH") ? std::getenv("PATH") : "";
    ::setenv("OLVIO_DESCRIPTOR_LIST", list_.c_str(), 1);
    ::setenv("OLVIO_DESCRIPTOR_VERSION", "1.0.12", 1);
    // Placed above 2 whatever the test runner left open or closed.
    const int socket = ::socket(AF_INET, SOCK_STREAM, 0);
    const int file = ::open("/dev/null", O_RDONLY);
    ASSERT_GE(socket, 0);
    ASSERT_GE(file, 0);
    for (int fd : {socket, file}) {
      inherited_.push_back(::fcntl(fd, F_DUPFD, 10));
      ::close(fd);
      ASSERT_GE(inherited_.back(), 10);
    }
  }
  void TearDown() override {
    for (int fd : inherited_) ::close(fd);
    ::setenv("PATH", old_path_.c_str(), 1);
    ::unsetenv("OLVIO_DESCRIPTOR_LIST");
    ::unsetenv("OLVIO_DESCRIPTOR_VERSION");
  }

  // The program of the case, a copy of the descriptor lister under `name`.
  std::filesystem::path lister(const std::string& name) const {
    const auto path = folder_.dir.path / name;
    std::filesystem::copy_file(OLVIO_LIST_DESCRIPTORS_PATH, path);
    return path;
  }
  // The started program's list, once it has written one (bounded wait).
  std::optional<std::string> descriptors() const {
    for (int i = 0; i < 1000 && !std::filesystem::exists(list_); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return test::read_file(list_);
  }

  test::ExeFolder folder_;
  std::filesystem::path list_ = folder_.dir.path / "descriptors";
  std::vector<int> inherited_;
  std::string old_path_;
};

TEST_F(StartedPrograms, InheritOnlyTheStandardStreams) {
  const struct {
    const char* name;
    std::function<void()> start;
  } cases[] = {
      {"restart", [this] { EXPECT_TRUE(platform::start_process(lister("olvio-garcom-reiniciado"))); }},
      {"speech",
       [this] {
         ::setenv("PATH", lister("spd-say").parent_path().c_str(), 1);
         speak_text("Mesa 4 pediu a conta");
       }},
      {"self-test",
       [this] {
         const auto build = test::read_file(OLVIO_LIST_DESCRIPTORS_PATH);
         ASSERT_TRUE(build);
         const auto installed = install_update(*build, "1.0.12", folder_.exe, std::chrono::seconds(20));
         EXPECT_TRUE(installed) << installed.error();
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(list_);
    c.start();
    const auto list = descriptors();
    ASSERT_TRUE(list) << "the program wrote no list";
    // Standard streams the test runner closed are not the point; anything above them is.
    std::istringstream numbers(*list);
    std::string beyond;
    for (int fd; numbers >> fd;)
      if (fd > 2) beyond += std::to_string(fd) + " ";
    EXPECT_EQ(beyond, "") << "the program was started with " << *list;
  }
}

}  // namespace
}  // namespace olvio
