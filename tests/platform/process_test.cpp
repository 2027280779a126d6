#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <thread>

#include "platform/desktop.hpp"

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

}  // namespace
}  // namespace olvio
