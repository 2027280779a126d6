#include "tls/agent.hpp"

#include <curl/curl.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <cstdint>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>
#include <unordered_set>

#include "base/text.hpp"
#include "tls/response_reader.hpp"
#include "tls/tls_config.hpp"

namespace olvio {
namespace {

struct EasyCleanup {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
struct MultiCleanup {
  void operator()(CURLM* multi) const { curl_multi_cleanup(multi); }
};
struct SlistCleanup {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

using EasyHandle = std::unique_ptr<CURL, EasyCleanup>;
using HeaderLines = std::unique_ptr<curl_slist, SlistCleanup>;

// Why a reused connection never carries a request the Verifier would refuse today.
// - It reaches the address the request names: curl reuses a connection only for the
//   same scheme, host and port, and all handles of one agent have the same TLS
//   settings. (The Verifier does not look at the address anyway.)
// - The Verifier accepted it: every connection starts with a full handshake, which
//   always carries the server's certificate (no anonymous suites, no PSK), because no
//   session is ever resumed (the context asks for no tickets and keeps no session
//   cache; CURLOPT_SSL_SESSIONID_CACHE is off too). Renegotiation is refused, so the
//   chain it judged stays the connection's chain.
// - The verdict would be the same now. It depends on the embedded CA, a constant of
//   the build; on that fixed chain; on the organisation, which was either set and
//   compared equal, or absent and set to this very certificate's in that handshake,
//   and once set never changes while the process runs (only a first contact writes
//   it; "forget" keeps it); and on the clock. Only the clock moves: a certificate may
//   expire while its connection lives, as on any long-lived connection, so no
//   connection is reused once MAX_CONNECTION_AGE_SECONDS old, which bounds how old a
//   verdict in the pool can be.
constexpr long MAX_CONNECTION_AGE_SECONDS = 60;
// The most connections open to one host at once, and the most kept idle for reuse
// (an agent talks to one server): enough for 64 requests in flight.
constexpr long POOL_CONNECTIONS = 64;

// RFC 9110 §5.6.2: token = 1*tchar.
bool is_token(std::string_view text) {
  static constexpr std::string_view SYMBOLS = "!#$%&'*+-.^_`|~";
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
           SYMBOLS.find(c) != std::string_view::npos;
  });
}

// What decides where a request ends on the wire: the agent frames the body itself, so
// a caller's own value could make the server read the next request on a pooled
// connection from the middle of this one.
bool is_framing_header(std::string_view name) {
  return equal_ignoring_ascii_case(name, "Content-Length") || equal_ignoring_ascii_case(name, "Transfer-Encoding");
}

std::expected<void, std::string> check_request(const HttpRequest& request) {
  if (!is_token(request.method)) return std::unexpected(std::string(INVALID_REQUEST_PREFIX) + ": método");
  for (const auto& [name, value] : request.headers) {
    const bool breaks_line = value.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos;
    if (!is_token(name) || is_framing_header(name) || breaks_line)
      return std::unexpected(std::string(INVALID_REQUEST_PREFIX) + ": cabeçalho " + name);
  }
  return {};
}

// The response arrives on the agent's thread, through response_reader's functions.
// Returning less than `length` makes curl abort the transfer (CURLE_WRITE_ERROR);
// the reader's `cut` and `decode_error` tell the two reasons for it apart.
std::size_t on_header_line(char* data, std::size_t size, std::size_t count, void* user) {
  const std::size_t length = size * count;
  return read_head_line(*static_cast<ResponseReader*>(user), std::string_view(data, length)) ? length : 0;
}

std::size_t on_body_bytes(char* data, std::size_t size, std::size_t count, void* user) {
  const std::size_t length = size * count;
  return read_body_piece(*static_cast<ResponseReader*>(user), std::string_view(data, length)) ? length : 0;
}

// The Verifier leaves its rejection text on the SSL, which curl frees before the
// failed transfer completes; the info callback copies it here during the handshake.
struct HandshakeNote {
  std::optional<std::string> verifier_text;
};
using NoteHolder = std::shared_ptr<HandshakeNote>;

void free_note_holder(void*, void* holder, CRYPTO_EX_DATA*, int, long, void*) {
  delete static_cast<NoteHolder*>(holder);
}

int note_slot() {
  static const int slot = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, free_note_holder);
  return slot;
}

// NB: the context lives as long as its connection, which outlives the transfer that
// made it; hence the note is held by the context, not looked up through the transfer.
void note_verifier_verdict(const SSL* ssl, int where, int) {
  if (!(where & (SSL_CB_EXIT | SSL_CB_ALERT))) return;
  const auto* holder = static_cast<const NoteHolder*>(SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), note_slot()));
  if (!holder) return;
  if (auto text = verifier_error(ssl)) (*holder)->verifier_text = std::move(text);
}

// One request: set up and cleaned up by the caller's thread, driven only by the
// agent's thread in between.
struct Transfer {
  ServerAgent* agent = nullptr;
  EasyHandle easy;
  HeaderLines header_lines;
  char error_buffer[CURL_ERROR_SIZE] = {};
  ResponseReader reader;
  NoteHolder handshake;  // of the last connection this transfer opened
  std::optional<std::string> setup_error;
  std::optional<std::string> verifier_text;

  std::mutex mutex;  // guards the three below, set once by the agent's thread
  std::condition_variable finished;
  bool done = false;
  CURLcode result = CURLE_OK;
};

}  // namespace

struct ServerAgent {
  std::shared_ptr<TlsConfig> tls;
  AgentSettings settings;
  std::unique_ptr<CURLM, MultiCleanup> multi;  // its connection cache is the pool
  std::mutex mutex;                            // guards handed_over and stopping
  std::vector<Transfer*> handed_over;
  bool stopping = false;
  std::thread driver;

  ServerAgent() = default;
  ServerAgent(const ServerAgent&) = delete;
  ServerAgent& operator=(const ServerAgent&) = delete;
  ~ServerAgent();
};

namespace {

// curl calls this once per new connection, with a context of that connection's own;
// a reused connection skips it.
CURLcode configure_connection(CURL*, void* ssl_ctx, void* user) {
  auto& transfer = *static_cast<Transfer*>(user);
  auto* ctx = static_cast<SSL_CTX*>(ssl_ctx);
  if (auto configured = configure_local_tls(ctx, *transfer.agent->tls); !configured) {
    transfer.setup_error = "protocolos TLS (" + configured.error() + ")";
    return CURLE_SSL_CONNECT_ERROR;
  }
  const int slot = note_slot();
  auto holder = std::make_unique<NoteHolder>(std::make_shared<HandshakeNote>());
  if (slot < 0 || SSL_CTX_set_ex_data(ctx, slot, holder.get()) != 1) {
    transfer.setup_error = std::string("SSL_CTX_set_ex_data falhou");
    return CURLE_SSL_CONNECT_ERROR;
  }
  transfer.handshake = *holder.release();
  SSL_CTX_set_info_callback(ctx, note_verifier_verdict);
  return CURLE_OK;
}

// On the agent's thread. The caller frees the transfer as soon as it sees `done`, so
// the notification happens under the lock and nothing touches it afterwards.
void finish(Transfer& transfer, CURLcode result) {
  if (transfer.handshake) transfer.verifier_text = transfer.handshake->verifier_text;
  std::lock_guard lock(transfer.mutex);
  transfer.done = true;
  transfer.result = result;
  transfer.finished.notify_all();
}

Transfer* transfer_of(CURL* easy) {
  void* transfer = nullptr;
  curl_easy_getinfo(easy, CURLINFO_PRIVATE, &transfer);
  return static_cast<Transfer*>(transfer);
}

void drive(ServerAgent& agent) {
  CURLM* multi = agent.multi.get();
  std::unordered_set<Transfer*> running;
  for (;;) {
    std::vector<Transfer*> arrived;
    bool stopping;
    {
      std::lock_guard lock(agent.mutex);
      arrived.swap(agent.handed_over);
      stopping = agent.stopping;
    }
    if (stopping) {
      // Only the destructor stops the agent, when no caller may be waiting any more;
      // anything left is answered rather than left blocked.
      for (Transfer* transfer : running) curl_multi_remove_handle(multi, transfer->easy.get());
      running.insert(arrived.begin(), arrived.end());
      for (Transfer* transfer : running) {
        transfer->setup_error = std::string("agente HTTPS encerrado");
        finish(*transfer, CURLE_FAILED_INIT);
      }
      return;
    }
    for (Transfer* transfer : arrived) {
      if (const CURLMcode added = curl_multi_add_handle(multi, transfer->easy.get()); added != CURLM_OK) {
        transfer->setup_error = std::string("curl_multi_add_handle: ") + curl_multi_strerror(added);
        finish(*transfer, CURLE_FAILED_INIT);
        continue;
      }
      running.insert(transfer);
    }
    int still_running = 0;
    curl_multi_perform(multi, &still_running);
    int queued = 0;
    while (CURLMsg* message = curl_multi_info_read(multi, &queued)) {
      if (message->msg != CURLMSG_DONE) continue;
      // The message does not survive curl_multi_remove_handle.
      CURL* easy = message->easy_handle;
      const CURLcode result = message->data.result;
      Transfer* transfer = transfer_of(easy);
      curl_multi_remove_handle(multi, easy);
      running.erase(transfer);
      finish(*transfer, result);
    }
    // Returns early for curl's own timers and for curl_multi_wakeup from a caller.
    if (curl_multi_poll(multi, nullptr, 0, 1000, nullptr) != CURLM_OK)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));  // never a busy loop
  }
}

}  // namespace

ServerAgent::~ServerAgent() {
  if (!driver.joinable()) return;
  {
    std::lock_guard lock(mutex);
    stopping = true;
  }
  curl_multi_wakeup(multi.get());
  driver.join();
}

namespace {

bool set_options(Transfer& transfer, const HttpRequest& request) {
  CURL* curl = transfer.easy.get();
  const AgentSettings& settings = transfer.agent->settings;
  const auto set = [&](CURLoption option, auto value) { return curl_easy_setopt(curl, option, value) == CURLE_OK; };

  bool ok = set(CURLOPT_PRIVATE, static_cast<void*>(&transfer)) && set(CURLOPT_ERRORBUFFER, transfer.error_buffer) &&
            set(CURLOPT_NOSIGNAL, 1L) && set(CURLOPT_URL, request.url.c_str()) &&
            set(CURLOPT_PROTOCOLS_STR, "https") && set(CURLOPT_FOLLOWLOCATION, 0L) &&
            // Forwarded byte for byte: no dot-segment removal.
            set(CURLOPT_PATH_AS_IS, 1L) &&
            // HTTP/1.1 only: h2 would run many requests on one connection at once, a
            // way of working nothing here is tested with.
            set(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1)) &&
            set(CURLOPT_PROXY, "") && set(CURLOPT_NOPROXY, "*") &&
            set(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(settings.connect_timeout.count())) &&
            set(CURLOPT_TIMEOUT_MS, static_cast<long>(settings.overall_timeout.count())) &&
            set(CURLOPT_MAXLIFETIME_CONN, MAX_CONNECTION_AGE_SECONDS) &&
            // Bodies are read through ResponseReader's rules, never decoded by curl.
            set(CURLOPT_HTTP_CONTENT_DECODING, 0L) &&
            // VERIFYPEER makes curl ask OpenSSL for SSL_VERIFY_PEER, without which a client
            // ignores the Verifier's verdict; no roots and no host name, since the
            // Verifier is the whole check.
            set(CURLOPT_SSL_VERIFYPEER, 1L) && set(CURLOPT_SSL_VERIFYHOST, 0L) &&
            set(CURLOPT_CAINFO, static_cast<const char*>(nullptr)) &&
            set(CURLOPT_CAPATH, static_cast<const char*>(nullptr)) &&
            set(CURLOPT_SSLVERSION,
                static_cast<long>(CURL_SSLVERSION_TLSv1_2) | static_cast<long>(CURL_SSLVERSION_MAX_TLSv1_3)) &&
            // A resumed session skips the Verifier.
            set(CURLOPT_SSL_SESSIONID_CACHE, 0L) &&
            set(CURLOPT_SSL_CTX_FUNCTION, configure_connection) &&
            set(CURLOPT_SSL_CTX_DATA, static_cast<void*>(&transfer)) &&
            set(CURLOPT_HEADERFUNCTION, on_header_line) &&
            set(CURLOPT_HEADERDATA, static_cast<void*>(&transfer.reader)) &&
            set(CURLOPT_WRITEFUNCTION, on_body_bytes) &&
            set(CURLOPT_WRITEDATA, static_cast<void*>(&transfer.reader));
  if (!ok) return false;

  if (request.body) {
    ok = set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body->size())) &&
         set(CURLOPT_COPYPOSTFIELDS, request.body->c_str());
    if (ok && request.method != "POST") ok = set(CURLOPT_CUSTOMREQUEST, request.method.c_str());
  } else if (request.method == "GET") {
    ok = set(CURLOPT_HTTPGET, 1L);
  } else {
    ok = set(CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }
  // Without it curl would wait for the body a HEAD answer announces but never sends.
  if (ok && request.method == "HEAD") ok = set(CURLOPT_NOBODY, 1L);
  if (!ok) return false;

  const auto add = [&](const std::string& line) {
    // The head of a list never changes once it exists.
    curl_slist* head = curl_slist_append(transfer.header_lines.get(), line.c_str());
    if (!head) return false;
    if (!transfer.header_lines) transfer.header_lines.reset(head);
    return true;
  };
  for (const auto& [name, value] : request.headers)
    // "Name:" would remove the header; "Name;" is curl's way to send it empty.
    if (!add(value.empty() ? name + ";" : name + ": " + value)) return false;
  // A body the caller did not type is not a form.
  if (request.body && !find_header(request.headers, "Content-Type") && !add("Content-Type:")) return false;
  return !transfer.header_lines || set(CURLOPT_HTTPHEADER, transfer.header_lines.get());
}

std::string failure_text(const Transfer& transfer, CURLcode result) {
  if (transfer.setup_error) return *transfer.setup_error;
  if (transfer.verifier_text) return *transfer.verifier_text;
  if (transfer.error_buffer[0]) return transfer.error_buffer;
  return curl_easy_strerror(result);
}

}  // namespace

std::expected<std::shared_ptr<ServerAgent>, std::string> create_server_agent(std::shared_ptr<TlsConfig> tls,
                                                                             AgentSettings settings) {
  if (!tls) return std::unexpected(std::string("configuração TLS ausente"));
  auto agent = std::make_shared<ServerAgent>();
  agent->tls = std::move(tls);
  agent->settings = settings;
  agent->multi.reset(curl_multi_init());
  if (!agent->multi) return std::unexpected(std::string("curl_multi_init falhou"));
  // curl's default cache follows the number of transfers in the handle, so a burst
  // that drains closes connections the next burst must open again with a handshake.
  curl_multi_setopt(agent->multi.get(), CURLMOPT_MAXCONNECTS, POOL_CONNECTIONS);
  // A page asking for a thousand resources at once must not become a thousand
  // simultaneous handshakes: the server answers a few slowly and the rest time out.
  // Transfers beyond this wait in curl's queue for a connection of their own host.
  curl_multi_setopt(agent->multi.get(), CURLMOPT_MAX_HOST_CONNECTIONS, POOL_CONNECTIONS);
  try {
    agent->driver = std::thread([raw = agent.get()] { drive(*raw); });
  } catch (const std::system_error& e) {
    return std::unexpected(std::string("thread do agente HTTPS: ") + e.what());
  }
  return agent;
}

std::expected<HttpResponse, std::string> perform(ServerAgent& agent, const HttpRequest& request) {
  if (auto valid = check_request(request); !valid) return std::unexpected(valid.error());

  Transfer transfer;
  transfer.agent = &agent;
  transfer.easy.reset(curl_easy_init());
  if (!transfer.easy) return std::unexpected(std::string("curl_easy_init falhou"));
  if (!set_options(transfer, request)) return std::unexpected(std::string("opções do libcurl recusadas"));

  {
    std::lock_guard lock(agent.mutex);
    agent.handed_over.push_back(&transfer);
  }
  curl_multi_wakeup(agent.multi.get());
  CURLcode result;
  {
    std::unique_lock lock(transfer.mutex);
    transfer.finished.wait(lock, [&] { return transfer.done; });
    result = transfer.result;
  }

  ResponseReader& reader = transfer.reader;
  if (!reader.head_complete) return std::unexpected(failure_text(transfer, result));

  HttpResponse response;
  response.status = reader.status;
  response.headers = std::move(reader.headers);
  // A write error is the reader's own stop when it cut the body at its limit.
  const bool read_whole = result == CURLE_OK || (result == CURLE_WRITE_ERROR && reader.cut);
  response.body = finish_body(reader, read_whole ? std::nullopt : std::optional(failure_text(transfer, result)));
  return response;
}

std::optional<std::string> find_header(const HeaderList& headers, std::string_view name) {
  for (const auto& [key, value] : headers)
    if (equal_ignoring_ascii_case(key, name)) return value;
  return std::nullopt;
}

}  // namespace olvio
