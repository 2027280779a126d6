// Driver for the interruption tests (interrupt_test.py): does one kind of save over
// and over until it is killed, or until its count or time runs out.
//
//   save_loop config PATH COUNT     save_config_to with a different Config each time
//   save_loop install EXE COUNT     install_update of a small build, version by version
//
// "ready" goes to standard output before the first save, so a killer knows the loop
// has started.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "atualizacao/installer.hpp"
#include "config/config.hpp"

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto TIME_LIMIT = std::chrono::seconds(60);

// The build an update installs: answers --versao as the client does.
std::string build_script(const std::string& version) { return "#!/bin/sh\necho " + version + "\n"; }

olvio::Config config_number(long i) {
  olvio::Config config;
  config.dark = i % 2 == 1;
  config.org = "organização-" + std::to_string(i);
  if (i % 3 != 0) config.last_ip = "192.168.77." + std::to_string(i % 250);
  // Long enough that a write may be cut in the middle.
  if (i % 5 != 0) config.server_key = std::string(64 + static_cast<std::size_t>(i % 4096), "0123456789abcdef"[i % 16]);
  return config;
}

void say_ready() {
  static constexpr char READY[] = "ready\n";
  if (::write(STDOUT_FILENO, READY, sizeof READY - 1) < 0) std::exit(2);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: save_loop config|install PATH COUNT\n");
    return 2;
  }
  const std::string mode = argv[1];
  const std::filesystem::path path = argv[2];
  const long count = std::strtol(argv[3], nullptr, 10);
  const auto deadline = Clock::now() + TIME_LIMIT;
  // Where each run starts, so runs killed early still see different values.
  const long base = static_cast<long>(::getpid()) * 7;

  say_ready();
  for (long i = 0; i < count && Clock::now() < deadline; ++i) {
    if (mode == "config") {
      olvio::save_config_to(config_number(base + i), path);
    } else if (mode == "install") {
      olvio::remove_leftovers(path);
      const std::string version = "1.0." + std::to_string((base + i) % 100000);
      if (auto installed = olvio::install_update(build_script(version), version, path); !installed) {
        std::fprintf(stderr, "%s\n", installed.error().c_str());
        return 1;
      }
    } else {
      std::fprintf(stderr, "unknown mode %s\n", mode.c_str());
      return 2;
    }
  }
  return 0;
}
