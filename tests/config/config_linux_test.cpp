// The config cases that need the Linux build: XDG_CONFIG_HOME, a private mount
// namespace, and clients in processes of their own (fork).
#include "config/config.hpp"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "config/config_fixture.hpp"
#include "support/child_process.hpp"
#include "support/files.hpp"
#include "support/settings_home.hpp"

namespace olvio {
namespace {

using test::TempDir;

TEST(ConfigPath, FollowsXdgConfigHome) {
  const test::SettingsHome settings;  // puts XDG_CONFIG_HOME back as it was
  ASSERT_FALSE(settings.dir().empty());
  EXPECT_EQ(config_path(), settings.dir() / "Olvio" / "cliente.json");
  ::setenv("XDG_CONFIG_HOME", "relative/dir", 1);  // not absolute: ignored
  const char* home = std::getenv("HOME");
  if (home) {
    EXPECT_EQ(config_path(), std::filesystem::path(home) / ".config" / "Olvio" / "cliente.json");
  }
}

// A file mounted over cliente.json makes the rename fail (EBUSY) while the
// temporary file is written normally: the previous file must stay whole.
TEST_F(TempDir, FailedRenameLeavesOldFileWhole) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a private mount namespace";
  const auto path = dir_ / "cliente.json";
  const std::string old_text = serialize_config(Config{"old", "10.0.0.3", std::nullopt, false});
  write_file(path, old_text);
  write_file(dir_ / "pinned", old_text);

  test::ChildProcess child = test::fork_child([&](std::string&) {
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount((dir_ / "pinned").c_str(), path.c_str(), nullptr, MS_BIND, nullptr) != 0)
      return 77;
    save_config_to(Config{"new", std::nullopt, std::nullopt, true}, path);
    const bool old_whole = test::read_text(path) == old_text;
    const bool tmp_written = test::read_text(dir_ / "cliente.tmp") == serialize_config(Config{"new", std::nullopt, std::nullopt, true});
    return old_whole && tmp_written ? 0 : 1;
  });
  ASSERT_TRUE(child.started());
  const int status = child.wait(std::chrono::seconds(60));
  ASSERT_NE(status, -1);  // ended by itself, not by a signal
  if (status == 77) GTEST_SKIP() << "mount namespace unavailable";
  EXPECT_EQ(status, 0);
  EXPECT_EQ(load_config_from(path), parse_config(old_text));
}

// Clients of one user save at the same moment, each from its own process and all
// through the one cliente.tmp: whenever it is read, and at the end, the file is one
// whole document that one of them wrote.
TEST_F(TempDir, SavesFromSeveralClientsAtOnceKeepTheFileWhole) {
  constexpr int CLIENTS = 3;
  constexpr int SAVES = 200;
  const auto path = dir_ / "Olvio" / "cliente.json";
  // Lengths that vary a lot, so that a write cut or mixed with another shows.
  const auto config_of = [](int client, int i) {
    return Config{"org-" + std::to_string(client), "10.0.0." + std::to_string(i % 250),
                  std::string(64 + static_cast<std::size_t>(i * 397 % 4000), static_cast<char>('a' + client)),
                  i % 2 == 0};
  };
  save_config_to(config_of(0, 0), path);

  std::vector<test::ChildProcess> children;
  for (int client = 0; client < CLIENTS; ++client) {
    children.push_back(test::fork_child([&, client](std::string&) {
      for (int i = 0; i < SAVES; ++i) save_config_to(config_of(client, i), path);
      return 0;
    }));
    ASSERT_TRUE(children.back().started());
  }

  int reads = 0, broken = 0;
  std::string example;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  for (std::size_t running = children.size(); running > 0 && std::chrono::steady_clock::now() < deadline;) {
    const std::string text = test::read_text(path);
    ++reads;
    if (serialize_config(parse_config(text)) != text) {
      if (broken++ == 0) example = text.substr(0, 80);
    }
    running = 0;
    for (test::ChildProcess& child : children) running += child.running();
  }
  children.clear();  // one still running once the deadline passed is killed and reaped

  EXPECT_EQ(broken, 0) << "of " << reads << " reads, e.g. \"" << example << "\"";
  const std::string last = test::read_text(path);
  const Config saved = parse_config(last);
  EXPECT_EQ(serialize_config(saved), last);
  ASSERT_TRUE(saved.org && saved.org->size() == 5);
  EXPECT_EQ(saved, config_of(saved.org->back() - '0', SAVES - 1));
}

}  // namespace
}  // namespace olvio
