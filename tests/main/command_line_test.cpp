#include "main/command_line.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <string>
#include <vector>

namespace olvio {
namespace {

bool wants(const std::vector<std::string>& args) { return wants_version(args); }

TEST(CommandLine, VersaoAnywhereExactly) {
  EXPECT_TRUE(wants({"olvio-garcom", "--versao"}));
  EXPECT_TRUE(wants({"olvio-garcom", "x", "--outro", "--versao"}));
  EXPECT_TRUE(wants({"--versao"}));  // the program name counts too
  EXPECT_FALSE(wants({"olvio-garcom"}));
  EXPECT_FALSE(wants({"olvio-garcom", "--Versao"}));
  EXPECT_FALSE(wants({"olvio-garcom", "--versao="}));
  EXPECT_FALSE(wants({"olvio-garcom", "--versao "}));
  EXPECT_FALSE(wants({"olvio-garcom", "-versao"}));
}

struct ClientRun {
  int status;
  std::string out;
};

// Runs the real client with no display and no home, so anything beyond answering
// the query (reading configuration, opening a window) would fail or show.
ClientRun run_client(const std::string& args) {
  const std::string command = "env -i PATH=/usr/bin:/bin " OLVIO_CLIENT_PATH " " + args + " 2>/dev/null";
  FILE* pipe = ::popen(command.c_str(), "r");
  std::string out;
  std::array<char, 256> buffer{};
  while (std::size_t n = std::fread(buffer.data(), 1, buffer.size(), pipe)) out.append(buffer.data(), n);
  const int status = ::pclose(pipe);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

TEST(CommandLine, ClientAnswersVersao) {
  for (const char* args : {"--versao", "a b --versao", "--versao --versao"}) {
    ClientRun run = run_client(args);
    EXPECT_EQ(run.status, 0) << args;
    EXPECT_EQ(run.out, "1.0.11\n") << args;
  }
  // Anything else starts the client, which cannot open a window without a display.
  ClientRun other = run_client("--VERSAO");
  EXPECT_NE(other.status, 0);
  EXPECT_EQ(other.out, "");
}

TEST(CommandLine, ClosedStandardOutputStillEndsWithZero) {
  const std::string command = "env -i " OLVIO_CLIENT_PATH " --versao >&-";
  EXPECT_EQ(WEXITSTATUS(std::system(command.c_str())), 0);
}

TEST(CommandLine, UnwritableStandardOutputIsFatal) {
  const std::string command = "env -i " OLVIO_CLIENT_PATH " --versao > /dev/full 2>/dev/null";
  EXPECT_NE(WEXITSTATUS(std::system(command.c_str())), 0);
}

}  // namespace
}  // namespace olvio
