// read_body decoding a 64 MiB Brotli body, against the brotli command decoding the
// same compressed bytes.
//
//   ours: perform() on the client's HTTPS agent (the Verifier on a test CA) fetching
//         a body marked "Content-Encoding: br" from a C++ server on 127.0.0.1, so the
//         agent decodes it as it arrives, into the response body;
//   peer: `brotli -d -c FILE > /dev/null` on the same compressed bytes from a file.
//
// Ours includes carrying the compressed bytes over loopback TLS, the peer has no
// network at all; the same bytes fetched without the encoding mark show that share.
// The body is text: words of a restaurant's menu and orders drawn by a fixed-seed
// generator, so it compresses as pages and JSON do (about 4:1), not as a repeated
// pattern does.
//
// Run it in a loopback-only namespace (bench/run-brotli-bench); it ends by itself.
#include <brotli/decode.h>
#include <curl/curl.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "support/restaurant_simulator.hpp"
#include "bench_row.hpp"
#include "fast_ping_server.hpp"
#include "tls/agent.hpp"
#include "tls/tls_config.hpp"

namespace {

using namespace olvio;
using namespace olvio::test;
using olvio::bench::BenchRow;
using olvio::bench::print_bench_row;
using olvio::bench::stats_of;
using Clock = std::chrono::steady_clock;

constexpr auto RUN_LIMIT = std::chrono::seconds(150);
constexpr std::size_t BODY_BYTES = MAX_BODY_BYTES;  // 64 MiB: the largest body read_body keeps whole

std::vector<std::filesystem::path> g_folders;
pid_t g_server_pid = -1;

void clean_up() {
  if (g_server_pid > 0) ::kill(g_server_pid, SIGTERM);
  std::error_code ignored;
  for (const auto& folder : g_folders) std::filesystem::remove_all(folder, ignored);
}

[[noreturn]] void die(const std::string& why) {
  clean_up();
  std::fflush(stdout);
  std::fprintf(stderr, "brotli_bench: %s\n", why.c_str());
  std::_Exit(1);
}

double ms_since(Clock::time_point start) { return std::chrono::duration<double, std::milli>(Clock::now() - start).count(); }

std::string menu_text(std::size_t bytes) {
  static const char* const WORDS[] = {
      "feijoada", "moqueca", "pão", "de", "queijo", "mesa", "pedido", "garçom", "cozinha", "bebida", "suco",
      "laranja", "arroz", "feijão", "farofa", "couve", "picanha", "frango", "peixe", "salada", "sobremesa",
      "pudim", "café", "água", "com", "gás", "sem", "gelo", "porção", "batata", "frita", "observação", "{\"item\":",
      "\"qtd\":", "\"mesa\":", "},", "\"preco\":", "12,50", "38,00", "7,90", "sim", "não", "2", "4", "17", "\n"};
  constexpr std::size_t N = sizeof WORDS / sizeof *WORDS;
  std::string text;
  text.reserve(bytes + 32);
  std::uint64_t x = 0x9E3779B97F4A7C15ull;
  while (text.size() < bytes) {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    text += WORDS[x % N];
    text += (x >> 32) % 9 ? ' ' : '\n';
  }
  text.resize(bytes);
  return text;
}

// Runs argv with standard output to `out_path`; returns the exit status (-1: not run).
int run(std::vector<std::string> argv, const char* out_path, std::chrono::seconds limit) {
  return spawn_process(std::move(argv), {.input = SpawnOptions::Input::null, .output_file = out_path}).wait(limit);
}

}  // namespace

int main(int argc, char** argv) {
  int reps = 7;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--quick") reps = 3;
    else if (arg == "--reps" && i + 1 < argc) reps = std::clamp(std::atoi(argv[++i]), 1, 30);
    else die("usage: olvio_brotli_bench [--quick] [--reps N]");
  }
  ::signal(SIGPIPE, SIG_IGN);
  const std::string brotli_exe = "/usr/bin/brotli";
  if (!std::filesystem::exists(brotli_exe)) die("the brotli command is missing (package brotli, scripts/setup-deps)");

  const TestPki* pki = test_pki();
  if (!pki) die("test PKI");
  g_folders.push_back(pki->folder.parent_path());
  char folder[] = "/tmp/olvio-brotli-bench-XXXXXX";
  if (!::mkdtemp(folder)) die("mkdtemp");
  const std::filesystem::path work = folder;
  g_folders.push_back(work);

  const auto made = Clock::now();
  const std::string text = menu_text(BODY_BYTES);
  const auto plain = work / "body.txt", packed = work / "body.txt.br";
  std::ofstream(plain, std::ios::binary).write(text.data(), static_cast<std::streamsize>(text.size()));
  // Quality 6: what a server compressing on the fly would use.
  if (run({brotli_exe, "-q", "6", "-f", "-o", packed.string(), plain.string()}, "/dev/null", std::chrono::seconds(60)) != 0)
    die("brotli -q 6 failed");
  const std::string compressed = read_text(packed);
  std::printf("body: %zu bytes of text, %zu compressed (%.2f:1, quality 6), made in %.1f s\n", text.size(),
              compressed.size(), double(text.size()) / compressed.size(), ms_since(made) / 1000);

  // Forked before this process has any thread.
  auto* fast = bench::fork_fast_server(pki->server_cert("valid"), pki->server_key("valid"), compressed,
                                       std::chrono::duration_cast<std::chrono::seconds>(RUN_LIMIT) + std::chrono::seconds(10),
                                       "br");
  if (!fast) die("fork of the C++ server");
  g_server_pid = fast->pid;
  curl_global_init(CURL_GLOBAL_DEFAULT);
  std::thread([] {
    std::this_thread::sleep_for(RUN_LIMIT);
    die("time limit reached");
  }).detach();
  const auto ready_by = Clock::now() + std::chrono::seconds(5);
  while (fast->port.load() == 0 && Clock::now() < ready_by) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  if (fast->port.load() <= 0) die("the C++ server did not start");

  ClientTrust trust = client_trust(pki->ca_der, pki->org());
  if (!trust.tls) die("create_local_tls_config");
  auto agent = create_server_agent(trust.tls);
  if (!agent) die("create_server_agent: " + agent.error());
  const std::string base = "https://127.0.0.1:" + std::to_string(fast->port.load());

  auto fetch = [&](const std::string& path, const std::string& expected) {
    HttpRequest request;
    request.url = base + path;
    const auto start = Clock::now();
    auto response = perform(**agent, request);
    const double ms = ms_since(start);
    if (!response) die(path + ": " + response.error());
    if (!response->body) die(path + ": " + response->body.error());
    if (response->body->size() != expected.size() || *response->body != expected)
      die(path + ": body of " + std::to_string(response->body->size()) + " bytes differs from the expected one");
    return ms;
  };
  // The command writing to /dev/null keeps nothing; into a file in memory (tmpfs) it
  // pays, as read_body does, for 64 MiB of fresh pages.
  const std::filesystem::path in_memory =
      std::filesystem::is_directory("/dev/shm") ? std::filesystem::path("/dev/shm") / (work.filename().string() + ".out")
                                                : work / "out";
  auto brotli_d = [&](const char* out = "/dev/null") {
    const auto start = Clock::now();
    if (run({brotli_exe, "-d", "-c", packed.string()}, out, std::chrono::seconds(60)) != 0) die("brotli -d failed");
    const double ms = ms_since(start);
    if (out != std::string_view("/dev/null")) std::filesystem::remove(out);
    return ms;
  };

  // The library alone, no network, one call: into a buffer already touched (the
  // decoder's own speed), and into a fresh one (plus the kernel's page faults).
  std::string touched(text.size(), '\0');
  auto library = [&](bool fresh) {
    std::string fresh_buffer;
    const auto start = Clock::now();
    if (fresh) fresh_buffer.resize(text.size());  // one allocation; the pages fault as the decoder writes
    std::string& out = fresh ? fresh_buffer : touched;
    std::size_t size = out.size();
    const auto result = BrotliDecoderDecompress(compressed.size(), reinterpret_cast<const std::uint8_t*>(compressed.data()),
                                                &size, reinterpret_cast<std::uint8_t*>(out.data()));
    const double ms = ms_since(start);
    if (result != BROTLI_DECODER_RESULT_SUCCESS || size != text.size()) die("BrotliDecoderDecompress failed");
    return ms;
  };

  // One untimed round each: the connection, the page cache and the allocator warm.
  fetch("/br", text);
  brotli_d();
  library(false);
  std::vector<double> ours, peer, transport, lib_touched, lib_fresh, peer_kept;
  for (int rep = 0; rep < reps; ++rep) {
    // Alternating order, so drift in the machine falls on both sides alike.
    if (rep % 2) peer.push_back(brotli_d());
    ours.push_back(fetch("/br", text));
    if (rep % 2 == 0) peer.push_back(brotli_d());
    transport.push_back(fetch("/raw", compressed));
    lib_touched.push_back(library(false));
    lib_fresh.push_back(library(true));
    peer_kept.push_back(brotli_d(in_memory.c_str()));
  }

  const auto o = stats_of(ours), p = stats_of(peer), t = stats_of(transport);
  std::printf("%-50s %10s %10s %10s\n", "", "median ms", "min", "max");
  std::printf("%-50s %10.1f %10.1f %10.1f\n", "ours: perform() of the br body (read_body)", o.median, o.min, o.max);
  std::printf("%-50s %10.1f %10.1f %10.1f\n", "peer: brotli -d -c FILE > /dev/null", p.median, p.min, p.max);
  std::printf("%-50s %10.1f %10.1f %10.1f\n", "info: perform() of the same bytes, not decoded", t.median, t.min, t.max);
  const auto lt = stats_of(lib_touched), lf = stats_of(lib_fresh), pk = stats_of(peer_kept);
  std::printf("%-50s %10.1f %10.1f %10.1f\n", "info: brotli -d -c FILE > a file in tmpfs", pk.median, pk.min, pk.max);
  std::printf("%-50s %10.1f %10.1f %10.1f\n", "info: libbrotlidec alone, into touched memory", lt.median, lt.min, lt.max);
  std::printf("%-50s %10.1f %10.1f %10.1f\n", "info: libbrotlidec alone, into fresh memory", lf.median, lf.min, lf.max);
  std::printf("brotli command: %s; libbrotlidec %u.%u.%u\n", "statically linked decoder of its own",
              BrotliDecoderVersion() >> 24, (BrotliDecoderVersion() >> 12) & 0xFFF, BrotliDecoderVersion() & 0xFFF);
  std::printf("ratio ours/peer %.2fx (goal <= 1.1x); %d runs each\n", o.median / p.median, reps);

  const double ratio = o.median / p.median;
  print_bench_row({"Brotli: 64 MiB body decoded by read_body", "ms", o, "brotli -d (file to /dev/null)", p, ratio,
                   "<= 1.1x", ratio <= 1.1});
  print_bench_row({"Brotli: the compressed bytes through perform(), not decoded", "ms", t, "brotli -d (file to /dev/null)", p,
                   t.median / p.median, "info (transport share)", std::nullopt});
  print_bench_row({"Brotli: read_body against brotli -d into a tmpfs file", "ms", o, "brotli -d (file to tmpfs)", pk,
                   o.median / pk.median, "info (both keep the 64 MiB)", std::nullopt});
  print_bench_row({"Brotli: libbrotlidec alone, one call, no network", "ms", lt, "brotli -d (file to /dev/null)", p,
                   lt.median / p.median, "info (the decoder's own speed)", std::nullopt});
  clean_up();
  std::fflush(stdout);
  std::_Exit(0);
}
