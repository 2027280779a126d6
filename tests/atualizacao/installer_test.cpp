// The installer with real files and real child processes: every build is a small
// program written into a temporary folder beside a stand-in for the running executable.
#include "atualizacao/installer.hpp"

#include <sched.h>
#include <sys/mount.h>

#include <gtest/gtest.h>

#include <chrono>
#include <latch>
#include <thread>

#include "support/child_process.hpp"
#include "atualizacao/update_files.hpp"

namespace olvio {
namespace {

using namespace olvio::test;
namespace fs = std::filesystem;

TEST(Installer, SwapsInATestedBuildAndKeepsThePreviousOne) {
  ExeFolder folder;
  write_file(folder.old(), "an even older build");  // left by an earlier update
  const std::string build = build_printing("1.0.12\n");

  const auto result = install_update(build, "1.0.12", folder.exe);
  ASSERT_TRUE(result) << result.error();

  EXPECT_EQ(update_files(folder), (UpdateFiles{build, std::nullopt, OLD_BUILD}));
  EXPECT_EQ(fs::status(folder.exe).permissions(), EXE_MODE);
}

// Each build is run for real; the new-build file is deleted after every failed test
// and the executable and the previous build are left alone.
TEST(Installer, SelfTestPassesOnlyOnExitZeroAndTheExactVersion) {
  const struct {
    std::string name;
    std::string build;
    std::string version;
    std::string error;  // empty: installed
  } cases[] = {
      {"crlf", build_printing("1.0.12\r\n"), "1.0.12", ""},
      {"white space around", build_printing(" \t1.0.12\n\n"), "1.0.12", ""},
      {"stderr flood", "#!/bin/sh\nhead -c 3000000 /dev/zero >&2\nhead -c 3000 /dev/zero | tr '\\0' ' '\necho 1.0.12\n",
       "1.0.12", ""},
      {"other version", build_printing("1.0.11\n"), "1.0.12",
       R"(teste do programa novo: respondeu "1.0.11", esperado "1.0.12")"},
      {"exit 1", build_printing("1.0.12\n", 1), "1.0.12",
       R"(teste do programa novo: respondeu "1.0.12", esperado "1.0.12")"},
      {"version with a trailing space", build_printing("1.0.12 \n"), "1.0.12 ",
       R"(teste do programa novo: respondeu "1.0.12", esperado "1.0.12 ")"},
      {"version on stderr only", "#!/bin/sh\necho 1.0.12 >&2\n", "1.0.12",
       R"(teste do programa novo: respondeu "", esperado "1.0.12")"},
      {"odd output", build_printing("a\"b\\c\td\x1b\xff\n"), "1.1.\"\\",
       "teste do programa novo: respondeu \"a\\\"b\\\\c\\td\\u{1b}\xEF\xBF\xBD\", esperado \"1.1.\\\"\\\\\""},
      {"killed by a signal", "#!/bin/sh\necho 1.0.12\nkill -9 $$\n", "1.0.12",
       R"(teste do programa novo: respondeu "1.0.12", esperado "1.0.12")"},
      // More output than a version answer has room for, even if it is all white space.
      {"output beyond the cap", "#!/bin/sh\necho 1.0.12\nhead -c 200000 /dev/zero | tr '\\0' ' '\n", "1.0.12",
       "teste do programa novo: respondeu \"1.0.12\xE2\x80\xA6\", esperado \"1.0.12\""},
      {"not a program", std::string("\x7f" "ELF garbage\0\1\2", 15), "1.0.12", "teste do programa novo: Exec format error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ExeFolder folder;
    write_file(folder.old(), "previous");
    const auto result = install_update(c.build, c.version, folder.exe, std::chrono::seconds(20));
    if (c.error.empty()) {
      EXPECT_TRUE(result) << result.error();
      EXPECT_EQ(update_files(folder), (UpdateFiles{c.build, std::nullopt, OLD_BUILD}));
    } else {
      EXPECT_EQ(result, std::unexpected(c.error));
      EXPECT_EQ(update_files(folder), (UpdateFiles{OLD_BUILD, std::nullopt, "previous"}));
    }
  }
}

bool process_gone(pid_t pid) {
  // Reparented to whatever reaps orphans here, the killed process may linger as a zombie.
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string pid_field, name, state;
  return !(stat >> pid_field >> name >> state) || state == "Z";
}

TEST(Installer, HangingBuildIsKilledAtTheTimeLimit) {
  ExeFolder folder;
  const fs::path pid_file = folder.dir.path / "sleeper.pid";
  // The shell waits for a child of its own, which the limit must end as well.
  const std::string build = "#!/bin/sh\nsleep 120 &\necho $! > " + pid_file.string() + "\necho 1.0.12\nwait\n";
  const auto started = std::chrono::steady_clock::now();

  const auto result = install_update(build, "1.0.12", folder.exe, std::chrono::milliseconds(700));

  EXPECT_EQ(result, std::unexpected(std::string("teste do programa novo: não terminou em 700 ms")));
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(60));
  EXPECT_EQ(update_files(folder), (UpdateFiles{OLD_BUILD, std::nullopt, std::nullopt}));
  const auto sleeper = read_file(pid_file);
  ASSERT_TRUE(sleeper);
  const pid_t pid = std::stoi(*sleeper);
  bool gone = false;
  for (int i = 0; i < 100 && !(gone = process_gone(pid)); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_TRUE(gone) << "the build's own child survived";
}

TEST(Installer, WriteFailureLeavesTheExecutableAlone) {
  ExeFolder folder;
  write_file(folder.old(), "previous");
  fs::create_directory(folder.novo());
  write_file(folder.novo() / "x", "x");  // a non-empty directory where the new build goes

  const auto result = install_update(build_printing("1.0.12\n"), "1.0.12", folder.exe);

  EXPECT_EQ(result, std::unexpected("gravar " + folder.novo().string() + ": Is a directory"));
  EXPECT_EQ(update_files(folder), (UpdateFiles{OLD_BUILD, std::nullopt, "previous"}));
}

TEST(Installer, FirstRenameFailureKeepsTheTestedBuild) {
  ExeFolder folder;
  // Stands for a previous build that cannot be deleted (an older instance runs from it).
  fs::create_directory(folder.old());
  write_file(folder.old() / "x", "x");
  const std::string build = build_printing("1.0.12\n");

  const auto result = install_update(build, "1.0.12", folder.exe);

  EXPECT_EQ(result, std::unexpected("renomear " + folder.exe.string() + ": Is a directory"));
  EXPECT_EQ(update_files(folder), (UpdateFiles{OLD_BUILD, build, std::nullopt}));
  EXPECT_TRUE(fs::is_directory(folder.old()));
}

// In a child with a private mount namespace the build, while its self-test runs,
// bind-mounts a copy of itself over its own path: rename(2) refuses to move a mount
// point, so the second rename fails after the first step has kept the executable as
// the previous build. The child reports what it saw as text, since the mount and its
// file vanish with it.
std::string second_rename_failure_in_child(const ExeFolder& folder) {
  const fs::path copy = folder.dir.path / "mounted-build";
  const std::string build = "#!/bin/sh\nmount --bind " + copy.string() + " \"$0\" || exit 1\necho 1.0.12\n";
  test::ChildProcess child = test::fork_child([&](std::string& text) {
    write_file(copy, build);
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      text = "skip";
    } else {
      const auto result = install_update(build, "1.0.12", folder.exe);
      const UpdateFiles files = update_files(folder);
      text = (result ? std::string("installed") : result.error()) + "\n" + (files.exe == OLD_BUILD ? "exe old" : "exe ?") +
             "\n" + (files.novo == build ? "novo tested" : "novo ?") + "\n" + (files.old ? "old present" : "old absent");
    }
    return 0;
  });
  if (!child.started()) return "no child";
  const std::string text = child.read_all(std::chrono::seconds(60));
  child.wait(std::chrono::seconds(10));
  return text;
}

TEST(Installer, SecondRenameFailurePutsTheExecutableBack) {
  ExeFolder folder;
  const std::string text = second_rename_failure_in_child(folder);
  if (text == "skip") GTEST_SKIP() << "needs a private mount namespace (root)";
  EXPECT_EQ(text, "instalar " + folder.exe.string() + ": Device or resource busy\nexe old\nnovo tested\nold absent");
}

// Whatever sits at the new-build path is removed, never written through: a symbolic
// link there would otherwise get the build written into its target, and become the
// executable.
TEST(Installer, LinkPlantedAtTheNewBuildIsNotFollowed) {
  const struct {
    const char* name;
    bool target_exists;
  } cases[] = {{"to a file", true}, {"to nothing yet", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ExeFolder folder;
    const fs::path target = folder.dir.path / "alvo";
    if (c.target_exists) write_file(target, "arquivo de outra pessoa");
    fs::create_symlink(target, folder.novo());
    const std::string build = build_printing("1.0.12\n");

    const auto result = install_update(build, "1.0.12", folder.exe);

    ASSERT_TRUE(result) << result.error();
    EXPECT_FALSE(fs::is_symlink(folder.exe));
    EXPECT_EQ(update_files(folder), (UpdateFiles{build, std::nullopt, OLD_BUILD}));
    EXPECT_EQ(read_file(target), c.target_exists ? std::optional<std::string>("arquivo de outra pessoa") : std::nullopt);
  }
}

// Two clients run from one executable find the same update at the same moment, while
// a third starts its update cycle with the clean-up. Each build takes a while to
// answer, so an installation that did not wait for the other would have its file
// rewritten or deleted under its self-test.
TEST(Installer, ClientsOfOneExecutableTakeTurns) {
  constexpr int ROUNDS = 3;
  for (int round = 0; round < ROUNDS; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    ExeFolder folder;
    const std::string versions[2] = {"1.0.12", "1.0.13"};
    std::string builds[2];
    for (int i = 0; i < 2; ++i) builds[i] = "#!/bin/sh\nsleep 0.3\necho " + versions[i] + "\n";
    std::expected<void, std::string> results[2];
    {
      std::latch start(3);
      std::jthread installs[2];
      for (int i = 0; i < 2; ++i)
        installs[i] = std::jthread([&, i] {
          start.arrive_and_wait();
          results[i] = install_update(builds[i], versions[i], folder.exe, std::chrono::seconds(20));
        });
      std::jthread clean_up([&] {
        start.arrive_and_wait();
        std::this_thread::sleep_for(std::chrono::milliseconds(150));  // inside the first self-test
        remove_leftovers(folder.exe);
      });
    }
    for (const auto& result : results) EXPECT_TRUE(result) << result.error();
    const UpdateFiles files = update_files(folder);
    EXPECT_TRUE(files.exe == builds[0] || files.exe == builds[1]) << files;
    EXPECT_EQ(files.novo, std::nullopt);
    EXPECT_TRUE(files.old == OLD_BUILD || files.old == builds[0] || files.old == builds[1] || !files.old) << files;
  }
}

TEST(Installer, LeftoversAreRemovedAndTheirAbsenceIgnored) {
  ExeFolder folder;
  write_file(folder.novo(), "partial");
  write_file(folder.old(), "old");
  remove_leftovers(folder.exe);
  EXPECT_EQ(update_files(folder), (UpdateFiles{OLD_BUILD, std::nullopt, std::nullopt}));
  // Left by a build that installed without the lock file; the clean-up makes none,
  // so a folder where nothing is installed keeps only the executable.
  EXPECT_FALSE(fs::exists(install_lock_path(folder.exe)));
  remove_leftovers(folder.exe);  // nothing there: nothing happens
  fs::create_directory(folder.old());
  write_file(folder.old() / "x", "x");
  remove_leftovers(folder.exe);  // cannot be deleted: ignored
  EXPECT_EQ(read_file(folder.exe), OLD_BUILD);
}

}  // namespace
}  // namespace olvio
