/*
 * Tests probe_server and the pieces it is built from: the check of a signed identity answer, the
 * challenge and its URL, and the rule that compares a proven key with a pinned one. The pieces run
 * on keys and answers made in memory. The Probe tests start real TLS servers on loopback, build a
 * DiscoveryContext over a guarded Config, run the probe, and then compare its result, the keys and
 * refusals left in the context, and what the servers recorded. They need the right to bind ports
 * 443 and 8443 and are skipped without it.
 */
#include "discovery/probe.hpp"
#include "tls/openssl_handles.hpp"

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/ecdsa.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <poll.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <future>
#include <latch>
#include <thread>

#include "support/save_watch.hpp"
#include "support/probe_restaurant_server.hpp"
#include "support/settings_home.hpp"
#include "tls/tls_config.hpp"

namespace olvio {
namespace {

using namespace std::chrono_literals;
using test::RestaurantServer;
using test::ServerOptions;

using EcdsaSigPtr = std::unique_ptr<ECDSA_SIG, Deleter<ECDSA_SIG_free>>;

// The loop variable is unsigned so that bytes from 0x80 up give an index from 0 to 15 and not a
// negative one. Byte 0xAB becomes "ab", or "AB" with `upper`.
std::string hex(std::string_view bytes, bool upper = false) {
  const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  std::string text;
  for (unsigned char byte : bytes) {
    text.push_back(digits[byte >> 4]);
    text.push_back(digits[byte & 0xF]);
  }
  return text;
}

// --- The identity answer, with keys made here -------------------------------------

struct Identity {
  KeyPtr key;
  std::string spki;  // DER SubjectPublicKeyInfo, 91 bytes

  // i2d_PUBKEY allocates the buffer because `der` starts as null, so it has to be released with
  // OPENSSL_free after the copy. If key generation or encoding fails, `spki` stays empty, and the
  // size check in IdentityAnswer reports it.
  static Identity make() {
    Identity made{KeyPtr(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256")), {}};
    unsigned char* der = nullptr;
    const int length = made.key ? i2d_PUBKEY(made.key.get(), &der) : -1;
    if (length > 0) made.spki.assign(reinterpret_cast<char*>(der), static_cast<std::size_t>(length));
    OPENSSL_free(der);
    return made;
  }

  // ECDSA with SHA-256, the (r, s) pair in DER.
  std::string sign(std::string_view message) const {
    // The first EVP_DigestSign call has no output buffer and only yields the largest possible
    // length; the second one signs. A failure up to the length query gives an empty string.
    const DigestCtxPtr ctx(EVP_MD_CTX_new());
    std::size_t length = 0;
    if (!ctx || EVP_DigestSignInit_ex(ctx.get(), nullptr, "SHA256", nullptr, nullptr, key.get(), nullptr) != 1 ||
        EVP_DigestSign(ctx.get(), nullptr, &length, reinterpret_cast<const unsigned char*>(message.data()),
                       message.size()) != 1)
      return {};
    std::string signature(length, '\0');
    EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(signature.data()), &length,
                   reinterpret_cast<const unsigned char*>(message.data()), message.size());
    // DER drops leading zero bytes of r and s, so the real signature is often shorter than the
    // announced maximum. Without the cut, zero bytes would remain at its end, which is the very
    // thing the "signature_with_trailing_byte" case expects to be refused.
    signature.resize(length);
    return signature;
  }
};

const std::string CHALLENGE = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
const std::string OTHER_CHALLENGE = "fedcba9876543210fedcba9876543210fedcba9876543210fedcba9876543210";
// What the server signs: the label with its line feed, then the challenge as sent.
const std::string MESSAGE = std::string(IDENTITY_LABEL) + CHALLENGE;

// The key pair is made at the first call and kept, so the public key and the signature within one
// answer belong together, however often a case calls this.
const Identity& main_identity() {
  static const Identity made = Identity::make();
  return made;
}
// A second key pair, for a signature that is valid in itself but does not belong to the key in the
// answer.
const Identity& other_identity() {
  static const Identity made = Identity::make();
  return made;
}

// The two members proven_fingerprint reads: "chave" holds the public key and "assinatura" the
// signature, both as hex text.
std::string answer_body(std::string_view chave, std::string_view assinatura) {
  return nlohmann::json{{"chave", chave}, {"assinatura", assinatura}}.dump();
}

std::string good_body() { return answer_body(hex(main_identity().spki), hex(main_identity().sign(MESSAGE))); }

// The (r, s) pair as two 32-byte numbers instead of DER.
std::string raw_signature(const std::string& der) {
  // d2i_ECDSA_SIG moves the pointer it is given past what it has read, hence the separate
  // variable. BN_bn2binpad fills each number up to 32 bytes with leading zeros, so r is at offset
  // 0 and s at offset 32 even when one of them is short.
  const auto* in = reinterpret_cast<const unsigned char*>(der.data());
  const EcdsaSigPtr sig(d2i_ECDSA_SIG(nullptr, &in, static_cast<long>(der.size())));
  std::string raw(64, '\0');
  if (sig) {
    BN_bn2binpad(ECDSA_SIG_get0_r(sig.get()), reinterpret_cast<unsigned char*>(raw.data()), 32);
    BN_bn2binpad(ECDSA_SIG_get0_s(sig.get()), reinterpret_cast<unsigned char*>(raw.data()) + 32, 32);
  }
  return raw;
}

// What a case sends and what the check must make of it; without `proves` the answer must prove
// nothing.
struct Answer {
  std::string body;
  std::optional<std::string> proves;  // the key bytes whose fingerprint is proven
};

// `make` is a plain function pointer, to which lambdas without captures convert. The bodies are
// therefore built when the test runs, and no key is generated while the table is being
// initialised.
struct AnswerCase {
  const char* name;
  Answer (*make)();
};

// GoogleTest calls this to print the parameter, which would otherwise appear as raw bytes.
void PrintTo(const AnswerCase& c, std::ostream* os) { *os << c.name; }

// The signature is a correct one by the main key, so only the altered key bytes can be the reason
// for refusing the answer.
Answer with_key(std::string key) { return {answer_body(hex(key), hex(main_identity().sign(MESSAGE))), std::nullopt}; }

// The first four cases must prove a key. Each of the others departs from a good answer in one
// respect, so that a check that was dropped shows up under its own name.
const AnswerCase ANSWER_CASES[] = {
    {"lowercase_hex",
     [] {
       return Answer{good_body(), main_identity().spki};
     }},
    {"uppercase_hex",
     [] {
       const Identity& id = main_identity();
       return Answer{answer_body(hex(id.spki, true), hex(id.sign(MESSAGE), true)), id.spki};
     }},
    {"other_members_and_white_space_ignored",
     [] {
       const Identity& id = main_identity();
       nlohmann::json doc{{"algoritmo", "ECDSA-P256-SHA256"},
                          {"chave", hex(id.spki)},
                          {"assinatura", hex(id.sign(MESSAGE))},
                          {"extra", {1, nullptr}}};
       return Answer{"\n  " + doc.dump(2) + " \r\n", id.spki};
     }},
    // Only the point counts: a server may put anything before it.
    {"prefix_not_inspected",
     [] {
       std::string key = main_identity().spki;
       // Everything before the point is overwritten with 0xAA. The answer still proves a key, but
       // the expected fingerprint covers all 91 bytes as sent, so it differs from that of the
       // unaltered key.
       std::fill(key.begin(), key.begin() + IDENTITY_POINT_AT, '\xAA');
       return Answer{answer_body(hex(key), hex(main_identity().sign(MESSAGE))), key};
     }},
    {"key_of_90_bytes", [] { return with_key(main_identity().spki.substr(0, 90)); }},
    {"key_of_92_bytes", [] { return with_key(main_identity().spki + '\0'); }},
    {"key_of_92_bytes_point_at_the_end", [] { return with_key('\x30' + main_identity().spki); }},
    {"hybrid_point",
     [] {
       std::string key = main_identity().spki;
       // The hybrid form holds x and y like the uncompressed one, but its first byte is 0x06 or
       // 0x07 depending on whether y is even or odd. The last key byte is the lowest byte of y: if
       // it ends in 0x3B, the marker becomes 0x07. The marker thus fits the point, and the refusal
       // is due to the form alone.
       key[IDENTITY_POINT_AT] = static_cast<char>(0x06 | (key.back() & 1));
       return with_key(key);
     }},
    {"point_off_the_curve",
     [] {
       std::string key = main_identity().spki;
       // Changes the lowest bit of y and leaves x alone, so the two no longer satisfy the curve
       // equation while length and marker stay right.
       key.back() = static_cast<char>(key.back() ^ 1);
       return with_key(key);
     }},
    {"signed_another_challenge",
     [] {
       const Identity& id = main_identity();
       // A genuine signature over the label and a different challenge, as an answer kept from an
       // earlier request would carry.
       return Answer{answer_body(hex(id.spki), hex(id.sign(std::string(IDENTITY_LABEL) + OTHER_CHALLENGE))), {}};
     }},
    {"signed_without_label",
     [] {
       // The challenge is right but was signed bare; the label has to be part of the signed bytes.
       return Answer{answer_body(hex(main_identity().spki), hex(main_identity().sign(CHALLENGE))), {}};
     }},
    {"signed_by_another_key",
     [] {
       return Answer{answer_body(hex(main_identity().spki), hex(other_identity().sign(MESSAGE))), {}};
     }},
    {"signature_with_trailing_byte",
     [] {
       return Answer{answer_body(hex(main_identity().spki), hex(main_identity().sign(MESSAGE) + '\0')), {}};
     }},
    {"signature_not_der",
     [] {
       // The same r and s as in a good answer, but as 64 plain bytes, so only the encoding is
       // wrong.
       return Answer{answer_body(hex(main_identity().spki), hex(raw_signature(main_identity().sign(MESSAGE)))), {}};
     }},
    {"odd_length_key",
     [] {
       // 91 bytes make 182 hex digits; the extra "0" makes 183, which leaves a digit without a
       // partner.
       return Answer{answer_body(hex(main_identity().spki) + "0", hex(main_identity().sign(MESSAGE))), {}};
     }},
    {"odd_length_signature",
     [] {
       return Answer{answer_body(hex(main_identity().spki), hex(main_identity().sign(MESSAGE)) + "0"), {}};
     }},
    {"key_not_a_string",
     [] {
       // The member is there but holds a number, so its type has to be looked at before it is read
       // as text.
       return Answer{nlohmann::json{{"chave", 12}, {"assinatura", hex(main_identity().sign(MESSAGE))}}.dump(), {}};
     }},
    {"key_missing",
     [] {
       return Answer{nlohmann::json{{"assinatura", hex(main_identity().sign(MESSAGE))}}.dump(), {}};
     }},
    {"signature_missing",
     [] {
       return Answer{nlohmann::json{{"chave", hex(main_identity().spki)}}.dump(), {}};
     }},
    {"object_inside_an_array",
     [] {
       // The object itself is correct; it must be the outermost value and not be searched for
       // further inside.
       return Answer{"[" + good_body() + "]", {}};
     }},
    {"text_after_the_value",
     [] {
       // A complete good answer followed by a second JSON value. A parser that stops after the
       // first value would accept it.
       return Answer{good_body() + "{}", {}};
     }},
    {"cut_off",
     [] {
       // The library writes members in alphabetical order, so the first 100 characters end within
       // the hex text of "assinatura" and the JSON is incomplete.
       return Answer{good_body().substr(0, 100), {}};
     }},
    {"empty",
     [] {
       return Answer{"", {}};
     }},
};

class IdentityAnswer : public ::testing::TestWithParam<AnswerCase> {};

TEST_P(IdentityAnswer, ProvesTheKeyOnlyWhenEveryRuleHolds) {
  // Makes sure the generated key has the expected size. The 90 and 92 byte cases are cut from it
  // or add to it and would otherwise test other lengths.
  ASSERT_EQ(main_identity().spki.size(), IDENTITY_KEY_BYTES);
  const Answer answer = GetParam().make();
  // Every case goes through with status 200 and the challenge in CHALLENGE, so the body alone
  // decides.
  const std::optional<std::string> proven = proven_fingerprint(HttpResponse{200, {}, answer.body}, CHALLENGE);
  if (answer.proves) {
    EXPECT_EQ(proven, key_fingerprint(*answer.proves));
  } else {
    EXPECT_EQ(proven, std::nullopt);
  }
}

// The case names become part of the test names, so they must be unique and consist of letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Answers, IdentityAnswer, ::testing::ValuesIn(ANSWER_CASES),
                         [](const auto& info) { return std::string(info.param.name); });

// The limit is checked on both sides, 399 and 400, always with a body that would prove the key. A
// redirect such as 302 counts as an answer too.
TEST(IdentityPieces, AnswerNeedsAStatusBelow400AndAWholeBody) {
  const std::optional<std::string> proven = key_fingerprint(main_identity().spki);
  const std::pair<int, std::optional<std::string>> statuses[] = {
      {200, proven},       {204, proven},       {302, proven},       {399, proven},
      {400, std::nullopt}, {404, std::nullopt}, {500, std::nullopt},
  };
  for (const auto& [status, expected] : statuses)
    EXPECT_EQ(proven_fingerprint(HttpResponse{status, {}, good_body()}, CHALLENGE), expected) << status;
  // The status has arrived but reading the body failed; the status on its own proves nothing.
  EXPECT_EQ(proven_fingerprint(HttpResponse{200, {}, std::unexpected("ligação cortada")}, CHALLENGE), std::nullopt);
}

// Empty text is valid and gives zero bytes, which is different from the failure value. "0x12",
// "+1" and " 00 " are there because common number parsers accept prefixes, signs or spaces. The
// strings with a zero byte are built with an explicit length, since a plain literal would end at
// it.
TEST(IdentityPieces, HexPairsInEitherCaseAndNothingElse) {
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"", std::string()},
      {"00ff7f", std::string("\x00\xff\x7f", 3)},
      {"aBcD09", std::string("\xab\xcd\x09", 3)},
      {"abc", std::nullopt},
      {"0g", std::nullopt},
      {"0x12", std::nullopt},
      {"00 ff", std::nullopt},
      {" 00 ", std::nullopt},
      {"+1", std::nullopt},
      {"\xc3\xa9", std::nullopt},
      {std::string("0\0", 2), std::nullopt},
  };
  for (const auto& [text, bytes] : cases) EXPECT_EQ(decode_hex(text), bytes) << '"' << text << '"';
}

// The input is the fixed bytes 0 to 90, as long as a real key, so the expected text does not
// depend on a generated one.
TEST(IdentityPieces, FingerprintIsLowercaseSha256OfTheKeyBytes) {
  std::string key;
  for (int i = 0; i < 91; ++i) key.push_back(static_cast<char>(i));
  EXPECT_EQ(key_fingerprint(key), "58d29459b2130a2e151252d408b95e6dac424c564062eb911cc76440cb926ca0");
}

// Two calls in a row must differ; a repeated challenge would let an old signature pass as a new
// answer.
TEST(IdentityPieces, ChallengeIsFresh64LowercaseHexDigits) {
  const std::optional<std::string> first = make_challenge(), second = make_challenge();
  ASSERT_TRUE(first && second);
  for (const std::string& challenge : {*first, *second}) {
    EXPECT_EQ(challenge.size(), 64u);
    EXPECT_TRUE(std::ranges::all_of(challenge, [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }))
        << challenge;
  }
  EXPECT_NE(*first, *second);
}

// 443 is the default port of https and would normally be left out of a URL.
TEST(IdentityPieces, UrlWritesThePortOutEvenFor443) {
  EXPECT_EQ(identity_url({{192, 168, 0, 3}, 443}, "ab"), "https://192.168.0.3:443/api/identidade?desafio=ab");
  EXPECT_EQ(identity_url({{10, 0, 20, 254}, 8443}, "cd"), "https://10.0.20.254:8443/api/identidade?desafio=cd");
}

// --- The pinning rule --------------------------------------------------------------

const std::string KEY_A = std::string(64, 'a');
const std::string KEY_B = std::string(64, 'b');

// One row of the rule: what is pinned, what was known about the address, what this probe proved,
// and what must follow from it.
struct PinCase {
  const char* name;
  std::optional<std::string> pinned;   // Config.server_key
  std::optional<std::string> earlier;  // keys_by_ip for the address before this probe
  std::optional<std::string> proven;
  bool accepted;
  std::optional<std::string> key_after;  // keys_by_ip for the address afterwards
};

void PrintTo(const PinCase& c, std::ostream* os) { *os << c.name; }

// Without a pin every server is accepted, and a proven key replaces an earlier one, while an
// unproven answer leaves the earlier one in place. With a pin only the identical text is accepted:
// the last row refuses 64 times "a" against 64 times "A".
const PinCase PIN_CASES[] = {
    {"unpinned_unproven", {}, {}, {}, true, {}},
    {"unpinned_proven", {}, {}, KEY_A, true, KEY_A},
    {"unpinned_proven_replaces_earlier", {}, KEY_B, KEY_A, true, KEY_A},
    {"unpinned_unproven_keeps_earlier", {}, KEY_B, {}, true, KEY_B},
    {"pinned_same_key", KEY_A, {}, KEY_A, true, KEY_A},
    {"pinned_unproven", KEY_A, {}, {}, false, {}},
    {"pinned_other_key", KEY_A, {}, KEY_B, false, {}},
    {"pinned_differs_in_letter_case", std::string(64, 'A'), {}, KEY_A, false, {}},
};

class Pinning : public ::testing::TestWithParam<PinCase> {};

TEST_P(Pinning, AcceptsRecordsOrLists) {
  const PinCase& c = GetParam();
  const Ipv4 ip{192, 168, 0, 3}, elsewhere{192, 168, 0, 4};
  Config config;
  config.server_key = c.pinned;
  DiscoveryContext context;
  context.config = std::make_shared<Guarded<Config>>(config);
  // The entry for the other address is there to show that a decision changes nothing but the
  // probed address.
  context.keys_by_ip.with_locked([&](auto& keys) {
    keys[elsewhere] = KEY_B;
    if (c.earlier) keys[ip] = *c.earlier;
  });

  EXPECT_EQ(pinning_accepts(context, ip, c.proven), c.accepted);

  std::map<Ipv4, std::string> keys{{elsewhere, KEY_B}};
  if (c.key_after) keys[ip] = *c.key_after;
  EXPECT_EQ(context.keys_by_ip.copy(), keys);
  // A refusal adds the address exactly once; an accepted server must not appear in the list.
  EXPECT_EQ(context.rejected_servers.copy(), c.accepted ? std::vector<Ipv4>{} : std::vector<Ipv4>{ip});
  EXPECT_EQ(context.config->copy(), config);  // the probe never pins
}

INSTANTIATE_TEST_SUITE_P(Cases, Pinning, ::testing::ValuesIn(PIN_CASES),
                         [](const auto& info) { return std::string(info.param.name); });

// --- Probes against real servers on loopback ---------------------------------------

std::string text(const std::optional<ServerAddress>& server) {
  return server ? format_ipv4(server->ip) + ":" + std::to_string(server->port) : "absent";
}

// probe_server on a detached thread that holds what it uses: a probe that overstays
// fails the test at its wait instead of hanging it, and ends once the listeners are gone.
struct DetachedProbe {
  // This future comes from a promise. Unlike one returned by std::async, its destructor does not
  // wait for the thread.
  std::future<std::optional<ServerAddress>> result;
  // Set when the struct is created, before the thread starts, so the measured time cannot be
  // shorter than the probe itself.
  std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
};
DetachedProbe probe_detached(std::shared_ptr<DiscoveryContext> context, Ipv4 ip, std::chrono::milliseconds limit,
                             std::shared_ptr<const std::atomic<bool>> stop = nullptr) {
  // The thread holds its own references to the promise, the context and the flag. They stay valid
  // even if the test has already failed and returned. Without a flag, `stop.get()` passes null to
  // probe_server.
  auto done = std::make_shared<std::promise<std::optional<ServerAddress>>>();
  DetachedProbe probe{done->get_future()};
  std::thread([context = std::move(context), ip, limit, stop = std::move(stop), done] {
    done->set_value(probe_server(*context, ip, limit, stop.get()));
  }).detach();
  return probe;
}

// What a probe that found nothing must leave behind: no key, no refusal.
void expect_nothing_learned(std::future<std::optional<ServerAddress>>& result, const DiscoveryContext& context) {
  // get() can be called only once and blocks until there is a result, so callers first wait with a
  // time limit.
  EXPECT_EQ(text(result.get()), "absent");
  EXPECT_TRUE(context.keys_by_ip.copy().empty());
  EXPECT_TRUE(context.rejected_servers.copy().empty());
}

// Each test gets its own settings home (the Verifier saves the organisation on first
// contact), its own addresses and its own servers.
class Probe : public ::testing::Test {
 protected:
  // Skipping or failing here keeps the test body from running, so the tests can use `pki_` without
  // checking it. SIGPIPE is ignored because a write to a connection the other side has closed
  // would otherwise end the whole test process.
  void SetUp() override {
    if (!test::can_bind_probe_ports()) GTEST_SKIP() << "binding ports 443 and 8443 needs root";
    pki_ = test::test_pki();
    ASSERT_NE(pki_, nullptr) << "testbed/pki.py failed";
    std::signal(SIGPIPE, SIG_IGN);  // as the client does at start-up
  }

  std::filesystem::path cliente_json() const { return home_.cliente_json(); }

  // A fresh context over a fresh Config.
  std::unique_ptr<DiscoveryContext> make_context(Config initial = {}) {
    auto context = std::make_unique<DiscoveryContext>();
    // The context and the TLS configuration share this one guarded Config. An organisation learned
    // in a handshake is therefore visible through `context->config`.
    context->config = std::make_shared<Guarded<Config>>(std::move(initial));
    auto tls = create_local_tls_config(pki_->ca_der, context->config);
    if (!tls) {
      // The failure is recorded here and null is returned, so each caller has to check the pointer
      // before using it.
      ADD_FAILURE() << tls.error();
      return nullptr;
    }
    context->tls_config = *tls;
    return context;
  }

  // The organisation of the test PKI's "valid" server already learned.
  Config with_org(std::optional<std::string> server_key = std::nullopt) const {
    // With the organisation known from the start, a handshake is no first contact. `server_key`
    // adds a pinned identity; without it no key is pinned.
    Config config;
    config.org = pki_->org();
    config.server_key = std::move(server_key);
    return config;
  }

  struct ServerAt {
    Ipv4 ip;
    ServerOptions options;
  };
  // Starts them all at once and waits for each; empty, with a failure, if one does not come up.
  std::vector<std::unique_ptr<RestaurantServer>> start(const std::vector<ServerAt>& planned) {
    // Servers come back in the order of `planned`, and the tests rely on that when they match
    // servers[i] with their case. All are spawned before the first wait, so their start-up times
    // overlap. Callers check HasFailure(), because an empty result is also correct for an empty
    // plan.
    std::vector<std::unique_ptr<RestaurantServer>> servers;
    for (const ServerAt& at : planned)
      servers.push_back(test::spawn_restaurant_server(*pki_, at.ip, at.options));
    for (auto& server : servers) {
      if (auto ready = server->wait_ready(); !ready) {
        ADD_FAILURE() << format_ipv4(server->ip) << ": " << ready.error();
        return {};
      }
    }
    return servers;
  }

  // Points to a PKI the fixture does not own and never releases.
  const test::TestPki* pki_ = nullptr;
  test::SettingsHome home_;
};

// What listens on each port of one address, and where the probe settles.

struct Listener {
  // The defaults describe a server the probe accepts; a case names only what is different.
  std::string certificate = "valid";
  double handshake_delay = 0;
};

struct PortCase {
  const char* name;
  std::optional<Listener> on_443;
  std::optional<Listener> on_8443;
  std::optional<std::uint16_t> port;  // none: absent
};

void PrintTo(const PortCase& c, std::ostream* os) { *os << c.name; }

// A port that refuses, fails the certificate check or stays silent makes the probe go on to the
// next one. A delay of 30 keeps the handshake from starting within the 1500 ms limit.
const PortCase PORT_CASES[] = {
    {"443_refused_8443_answers", {}, Listener{}, 8443},
    {"443_answers_first", Listener{}, Listener{}, 443},
    {"443_foreign_ca_8443_answers", Listener{"foreign-ca"}, Listener{}, 8443},
    {"443_other_org_8443_answers", Listener{"other-org"}, Listener{}, 8443},
    {"443_never_starts_tls_8443_answers", Listener{"valid", 30}, Listener{}, 8443},
    {"foreign_ca_on_both", Listener{"foreign-ca"}, Listener{"foreign-ca"}, {}},
    {"other_org_on_both", Listener{"other-org"}, Listener{"other-org"}, {}},
    {"nothing_listens", {}, {}, {}},
};

class ProbePorts : public Probe, public ::testing::WithParamInterface<PortCase> {};

TEST_P(ProbePorts, FirstCompletedHandshakeSettlesThePort) {
  const PortCase& c = GetParam();
  const Ipv4 ip = test::fresh_loopback_address();
  // Each listening port gets a server of its own, because the two may need different certificates.
  // `ports` is filled in step with `planned`, so ports[i] belongs to servers[i].
  std::vector<ServerAt> planned;
  std::vector<std::uint16_t> ports;
  for (const auto& [listener, port] :
       {std::pair{c.on_443, std::uint16_t{443}}, std::pair{c.on_8443, std::uint16_t{8443}}}) {
    if (!listener) continue;
    ServerOptions options;
    options.certificate = listener->certificate;
    options.handshake_delay = listener->handshake_delay;
    options.ports = {port};
    planned.push_back({ip, options});
    ports.push_back(port);
  }
  const auto servers = start(planned);
  ASSERT_FALSE(HasFailure());
  const auto context = make_context(with_org());
  ASSERT_TRUE(context);

  const auto found = probe_server(*context, ip, 1500ms);

  EXPECT_EQ(text(found), c.port ? format_ipv4(ip) + ":" + std::to_string(*c.port) : "absent");
  std::map<Ipv4, std::string> keys;
  // The servers hold the "main" identity key unless an option says otherwise, so a settled port
  // must leave that fingerprint for the address.
  if (c.port) keys[ip] = test::identity_fingerprint(*pki_, "main");
  EXPECT_EQ(context->keys_by_ip.copy(), keys);
  // Servers that fail in the handshake are not listed as refused; that list is for servers whose
  // identity does not fit the pin.
  EXPECT_TRUE(context->rejected_servers.copy().empty());
  // The organisation was known beforehand, so the probe must neither change the Config nor write
  // the settings file.
  EXPECT_EQ(context->config->copy(), with_org());
  EXPECT_FALSE(std::filesystem::exists(cliente_json()));
  for (std::size_t i = 0; i < servers.size(); ++i) {
    const std::uint16_t port = ports[i];
    // Only the settled port sees the identity request; a port after it sees nothing.
    const std::size_t requests = c.port == port ? 1 : 0;
    EXPECT_EQ(servers[i]->request_targets(port, requests).size(), requests) << "port " << port;
    // The ports are tried in rising order, so a listener above the settled port must not even have
    // seen a connection.
    if (c.port && port > *c.port) {
      EXPECT_TRUE(servers[i]->records(port).empty()) << "port " << port;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Listeners, ProbePorts, ::testing::ValuesIn(PORT_CASES),
                         [](const auto& info) { return std::string(info.param.name); });

// Every identity mode of the simulator, no key pinned: always accepted, and keys_by_ip
// says whether the answer proved a key.
TEST_F(Probe, IdentityAnswersOfTheServer) {
  struct ModeCase {
    const char* mode;
    bool proves;
  };
  // The modes with `true` send an answer that proves the key the server holds; "redirect" is among
  // them because a status below 400 is enough. In the others the proof fails, yet with nothing
  // pinned the server is still accepted.
  const ModeCase cases[] = {
      {"good", true},       {"other-key", true}, {"upper-hex", true},     {"redirect", true},
      {"404", false},       {"bad-json", false}, {"odd-hex", false},      {"spaced-hex", false},
      {"short-key", false}, {"long-key", false}, {"hybrid-point", false}, {"bad-signature", false},
  };
  std::vector<ServerAt> planned;
  for (const ModeCase& c : cases) {
    ServerOptions options;
    options.identity_mode = c.mode;
    planned.push_back({test::fresh_loopback_address(), options});
  }
  const auto servers = start(planned);
  ASSERT_FALSE(HasFailure());

  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].mode);
    // A new context for each mode, so a key learned from one server cannot appear in the
    // expectations of the next.
    const auto context = make_context(with_org());
    ASSERT_TRUE(context);
    const Ipv4 ip = servers[i]->ip;

    EXPECT_EQ(text(probe_server(*context, ip, 1500ms)), format_ipv4(ip) + ":443");

    std::map<Ipv4, std::string> keys;
    if (cases[i].proves) keys[ip] = servers[i]->fingerprint();  // the simulator's own hashlib
    EXPECT_EQ(context->keys_by_ip.copy(), keys);
    // A redirect is not followed: the one request is the challenge itself.
    const auto targets = servers[i]->request_targets(443, 1);
    ASSERT_EQ(targets.size(), 1u);
    EXPECT_TRUE(targets[0].starts_with("/api/identidade?desafio=")) << targets[0];
  }
}

struct PinnedCase {
  const char* name;
  const char* mode;
  // The key the server really signs with and the pinned key are named separately, so a row can
  // make them agree or differ.
  const char* server_key;             // the identity key the server holds
  std::optional<std::string> pinned;  // an identity key name of the test PKI
  bool accepted;
};

void PrintTo(const PinnedCase& c, std::ostream* os) { *os << c.name; }

const PinnedCase PINNED_CASES[] = {
    {"unproven_unpinned_accepted_without_key", "404", "main", {}, true},
    {"unproven_pinned_listed", "404", "main", "main", false},
    {"another_key_listed", "good", "other", "main", false},
    {"pinned_key_proven", "good", "main", "main", true},
};

class ProbePinned : public Probe, public ::testing::WithParamInterface<PinnedCase> {};

// Both ports are offered by the same server. Once the handshake on 443 has succeeded the identity
// gives the final decision: a refusal ends the probe and does not lead on to 8443.
TEST_P(ProbePinned, IdentityDecidesWithoutTryingTheOtherPort) {
  const PinnedCase& c = GetParam();
  const Ipv4 ip = test::fresh_loopback_address();
  ServerOptions options;
  options.ports = {443, 8443};
  options.identity_mode = c.mode;
  options.identity_key = c.server_key;
  const auto servers = start({{ip, options}});
  ASSERT_FALSE(HasFailure());
  const auto context = make_context(
      with_org(c.pinned ? std::optional(test::identity_fingerprint(*pki_, *c.pinned)) : std::nullopt));
  ASSERT_TRUE(context);

  const auto found = probe_server(*context, ip, 1500ms);

  EXPECT_EQ(text(found), c.accepted ? format_ipv4(ip) + ":443" : "absent");
  std::map<Ipv4, std::string> keys;
  // `mode` is a C string, so it is compared as a string_view; a plain == would compare pointers.
  // In this table only "good" proves a key.
  if (c.accepted && c.mode == std::string_view("good"))
    keys[ip] = test::identity_fingerprint(*pki_, c.server_key);
  EXPECT_EQ(context->keys_by_ip.copy(), keys);
  // A refused address is listed even though the result itself only says "absent".
  EXPECT_EQ(context->rejected_servers.copy(), c.accepted ? std::vector<Ipv4>{} : std::vector<Ipv4>{ip});
  ASSERT_EQ(servers[0]->request_targets(443, 1).size(), 1u);
  // No record at all for 8443 shows that not even a connection was tried there.
  EXPECT_TRUE(servers[0]->records(8443).empty());
}

INSTANTIATE_TEST_SUITE_P(Cases, ProbePinned, ::testing::ValuesIn(PINNED_CASES),
                         [](const auto& info) { return std::string(info.param.name); });

// One context lives through both rounds, while the server behind the address changes its identity
// key.
TEST_F(Probe, SameAddressTwiceKeepsTheLaterKey) {
  const Ipv4 ip = test::fresh_loopback_address();
  const auto context = make_context(with_org());
  ASSERT_TRUE(context);
  std::vector<std::string> challenges;
  for (const char* key : {"main", "other"}) {
    ServerOptions options;
    options.identity_key = key;
    // Declared inside the loop so that the first server is gone, and its address and port are
    // free, before the second one binds them.
    auto servers = start({{ip, options}});
    ASSERT_FALSE(HasFailure());
    EXPECT_EQ(text(probe_server(*context, ip, 1500ms)), format_ipv4(ip) + ":443");
    const auto targets = servers[0]->request_targets(443, 1);
    ASSERT_EQ(targets.size(), 1u);
    challenges.push_back(targets[0]);
  }
  EXPECT_EQ(context->keys_by_ip.copy(),
            (std::map<Ipv4, std::string>{{ip, test::identity_fingerprint(*pki_, "other")}}));
  // The targets contain the challenge, so different targets show that each probe made its own.
  EXPECT_NE(challenges[0], challenges[1]);
}

// Connection attempts that nobody accepts, and a server that accepts but never starts
// TLS: each of the two ports costs the limit, no more.
TEST_F(Probe, SilentAddressCostsTheLimitPerPort) {
  constexpr auto LIMIT = 400ms;
  const Ipv4 unaccepting = test::fresh_loopback_address();
  std::vector<int> held;  // listening sockets and the connections that fill their queues
  // The first address is prepared on both probe ports, so that neither of them can end the probe
  // early with a refusal.
  for (const std::uint16_t port : PROBE_PORTS) {
    const sockaddr_in address = test::socket_address(unaccepting, port);
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int filler = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    held.insert(held.end(), {listener, filler});
    // With a backlog of 0 one connection fills the queue, and the kernel then drops
    // further SYNs: the next connect neither completes nor is refused.
    ASSERT_EQ(::bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(listener, 0), 0);
    ASSERT_EQ(::connect(filler, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  }
  // Serves only as a scope guard: the vector lives on the stack, and the deleter closes the
  // sockets in it instead of freeing memory. The closing also happens when an assertion leaves the
  // test.
  const std::unique_ptr<std::vector<int>, void (*)(std::vector<int>*)> close_held(
      &held, [](std::vector<int>* fds) { std::ranges::for_each(*fds, ::close); });
  ServerOptions mute;
  mute.ports = {443, 8443};
  mute.handshake_delay = 30;
  const auto servers = start({{test::fresh_loopback_address(), mute}});
  ASSERT_FALSE(HasFailure());

  for (const Ipv4 ip : {unaccepting, servers[0]->ip}) {
    SCOPED_TRACE(format_ipv4(ip));
    // Shared ownership, because a probe that overstays goes on using the context after the test
    // has ended.
    const std::shared_ptr<DiscoveryContext> context = make_context(with_org());
    ASSERT_TRUE(context);
    DetachedProbe probe = probe_detached(context, ip, LIMIT);
    // Two ports at 400 ms each plus 2 s of slack give a wait of 2.8 s.
    ASSERT_EQ(probe.result.wait_for(2 * LIMIT + 2s), std::future_status::ready) << "still probing";
    // Both ports together must take about 800 ms; the 20 ms allow for timer rounding. A shorter
    // time would mean that a port was skipped or given up early.
    EXPECT_GE(std::chrono::steady_clock::now() - probe.started, 2 * LIMIT - 20ms);
    expect_nothing_learned(probe.result, *context);
  }
}

// A host that takes the connection, answers the ClientHello with a record header for
// 16 KiB and then sends one byte of the record every 0.3 s: each read gets its byte
// well within any per-read limit, so only a deadline on the whole handshake ends it.
TEST_F(Probe, TricklingHandshakeEndsAtTheLimitOfEachPort) {
  // Five times the 0.3 s between two bytes, so several reads succeed before the limit and a limit
  // on single reads would never fire.
  constexpr auto LIMIT = 1500ms;
  ServerOptions trickle;
  trickle.ports = {443, 8443};
  trickle.handshake_fault = "trickle";
  const auto servers = start({{test::fresh_loopback_address(), trickle}});
  ASSERT_FALSE(HasFailure());
  const Ipv4 ip = servers[0]->ip;
  const std::shared_ptr<DiscoveryContext> context = make_context(with_org());
  ASSERT_TRUE(context);

  DetachedProbe probe = probe_detached(context, ip, LIMIT);
  // An address costs at most its two ports' connect and handshake plus the identity request.
  ASSERT_EQ(probe.result.wait_for(4 * LIMIT + IDENTITY_TIMEOUT), std::future_status::ready) << "still probing";
  const auto took = std::chrono::steady_clock::now() - probe.started;
  // Puts the measured time into the test report, where it can be looked up even when the test
  // passes.
  RecordProperty("probe_ms", std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
  // Both handshakes were given their whole limit.
  EXPECT_GE(took, 2 * LIMIT - 20ms);
  expect_nothing_learned(probe.result, *context);
  // One failed handshake per port: both were tried, and neither a second time.
  for (const std::uint16_t port : PROBE_PORTS)
    EXPECT_EQ(servers[0]->records(port, "handshake_failed").size(), 1u) << "port " << port;
}

TEST_F(Probe, StopFlagEndsAProbeInsideItsHandshake) {
  constexpr auto LIMIT = 5000ms;  // long, so that only the flag can end the probe early
  ServerOptions trickle;
  trickle.ports = {443, 8443};
  trickle.handshake_fault = "trickle";
  const auto servers = start({{test::fresh_loopback_address(), trickle}});
  ASSERT_FALSE(HasFailure());
  const Ipv4 ip = servers[0]->ip;

  {  // already set: not even a connection
    const auto context = make_context(with_org());
    ASSERT_TRUE(context);
    // Built with the flag already up, so the probe sees it before its first connect.
    const std::atomic<bool> stop{true};
    EXPECT_EQ(text(probe_server(*context, ip, LIMIT, &stop)), "absent");
    for (const std::uint16_t port : PROBE_PORTS) EXPECT_TRUE(servers[0]->records(port).empty()) << "port " << port;
  }
  {  // set while the first handshake trickles: 8443 is not tried
    const std::shared_ptr<DiscoveryContext> context = make_context(with_org());
    ASSERT_TRUE(context);
    // Shared with the detached thread, which may outlive this block if the wait below fails.
    const auto stop = std::make_shared<std::atomic<bool>>(false);
    DetachedProbe probe = probe_detached(context, ip, LIMIT, stop);
    // Gives the probe time to connect and enter the trickling handshake, so the flag catches it
    // inside and not before.
    std::this_thread::sleep_for(500ms);
    const auto stopped = std::chrono::steady_clock::now();
    *stop = true;
    ASSERT_EQ(probe.result.wait_for(LIMIT), std::future_status::ready) << "still probing";
    // The handshake limit is 5 s, and only 0.5 s of it had passed. An end within 2 s of the flag
    // can therefore only come from the flag.
    EXPECT_LT(std::chrono::steady_clock::now() - stopped, 2s);
    EXPECT_EQ(text(probe.result.get()), "absent");
    // The first handshake was under way and broken off, while the second port was never reached.
    EXPECT_EQ(servers[0]->records(443, "handshake_failed").size(), 1u);
    EXPECT_TRUE(servers[0]->records(8443).empty());
  }
}

// Two first contacts with servers of different organisations at the same moment: one
// organisation is learned and saved once, the other server is refused at its handshake.
TEST_F(Probe, RacingFirstContactsLearnOneOrganisation) {
  // The outcome depends on timing, so the race is run several times with either server free to
  // win.
  constexpr int ROUNDS = 3;
  const std::string names[2] = {"valid", "other-org"};
  std::vector<ServerAt> planned;
  for (const std::string& name : names) {
    ServerOptions options;
    options.certificate = name;
    planned.push_back({test::fresh_loopback_address(), options});
  }
  const auto servers = start(planned);
  ASSERT_FALSE(HasFailure());
  // The directory is made first so that it is there when the watch on it begins.
  std::filesystem::create_directories(cliente_json().parent_path());
  const test::SaveWatch saves(cliente_json().parent_path());
  ASSERT_TRUE(saves.ok());

  for (int round = 0; round < ROUNDS; ++round) {
    SCOPED_TRACE(round);
    // Without the file and with a new context that knows no organisation, each round is a first
    // contact again.
    std::filesystem::remove(cliente_json());
    const auto context = make_context();
    ASSERT_TRUE(context);
    std::latch start(1);
    // Each thread writes only its own element, so the array needs no lock. It is read after the
    // inner block, whose end joins both threads.
    std::optional<ServerAddress> found[2];
    {
      std::jthread probes[2];
      for (int i = 0; i < 2; ++i) {
        probes[i] = std::jthread([&, i] {
          start.wait();
          found[i] = probe_server(*context, servers[i]->ip, 1500ms);
        });
      }
      // Holding the lock lets both handshakes reach the organisation step and queue on
      // it, so they meet there instead of one finishing before the other starts.
      context->config->with_locked([&](Config&) {
        // The threads are released while this one holds the Config lock. The 200 ms give both
        // handshakes time to arrive at it, and then one gets the lock first.
        start.count_down();
        std::this_thread::sleep_for(200ms);
      });
    }

    // Exactly one probe may succeed; the comparison fails both when neither does and when both do.
    ASSERT_NE(found[0].has_value(), found[1].has_value()) << text(found[0]) << ", " << text(found[1]);
    const int winner = found[0] ? 0 : 1;
    // The winner is not known beforehand, so the expected organisation and address follow from it.
    // The Config in memory and the saved file must name the same one.
    const std::string org = test::server_org(*pki_, names[winner]);
    EXPECT_EQ(context->config->copy().org, org);
    EXPECT_EQ(load_config_from(cliente_json()).org, org);
    EXPECT_EQ(context->keys_by_ip.copy(),
              (std::map<Ipv4, std::string>{{servers[winner]->ip, test::identity_fingerprint(*pki_, "main")}}));
    // The loser fails in its handshake because its organisation is no longer the right one, and so
    // it is not listed as refused.
    EXPECT_TRUE(context->rejected_servers.copy().empty());

    // One save per round, although two handshakes met an empty Config.
    EXPECT_EQ(saves.take("cliente.json"), 1);
  }
}

// As many probes as a scan runs at once, over one context, against a mix of servers.
TEST_F(Probe, SixtyFourAtOnce) {
  // One kind of server and what every probe of it must give. Without `server` nothing listens at
  // the address; `listed` says whether it must appear among the refused ones.
  struct Target {
    const char* name;
    std::optional<ServerOptions> server;
    std::optional<std::uint16_t> port;  // where it is accepted; none: absent
    bool listed;
  };
  auto server = [](std::string certificate, std::vector<std::uint16_t> ports, std::string key, std::string mode) {
    ServerOptions options;
    options.certificate = std::move(certificate);
    options.ports = std::move(ports);
    options.identity_key = std::move(key);
    options.identity_mode = std::move(mode);
    return options;
  };
  const Target targets[] = {
      {"pinned key on 443", server("valid", {443}, "main", "good"), 443, false},
      {"pinned key on 8443", server("valid", {8443}, "main", "good"), 8443, false},
      {"another key", server("valid", {443}, "other", "good"), {}, true},
      {"no identity", server("valid", {443}, "main", "404"), {}, true},
      {"foreign CA", server("foreign-ca", {443}, "main", "good"), {}, false},
      {"nobody", {}, {}, false},
  };
  constexpr std::size_t PROBES = 64;
  std::vector<Ipv4> ips;
  std::vector<ServerAt> planned;
  // `ips` gets an entry for every target, even the one without a server, so index i % 6 picks the
  // matching target and address.
  for (const Target& target : targets) {
    ips.push_back(test::fresh_loopback_address());
    if (target.server) planned.push_back({ips.back(), *target.server});
  }
  const auto servers = start(planned);
  ASSERT_FALSE(HasFailure());
  // Organisation still to be learned, so the first handshakes race to save it too.
  Config pinned;
  // With the "main" key pinned, servers with another key or none are refused, while the
  // organisation is left open.
  pinned.server_key = test::identity_fingerprint(*pki_, "main");
  const auto context = make_context(pinned);
  ASSERT_TRUE(context);

  // Each thread has an element of its own, and the results are read only after the block below has
  // joined the threads.
  std::optional<ServerAddress> found[PROBES];
  const auto started = std::chrono::steady_clock::now();
  {
    // Holds the threads until all 64 exist, so the probes really overlap.
    std::latch start(1);
    std::vector<std::jthread> probes;
    for (std::size_t i = 0; i < PROBES; ++i) {
      probes.emplace_back([&, i] {
        start.wait();
        // 64 probes over 6 addresses: the first four addresses get 11 probes each, the last two
        // 10.
        found[i] = probe_server(*context, ips[i % ips.size()], 1500ms);
      });
    }
    start.count_down();
  }
  // A generous bound that notices probes waiting for one another, not a measure of speed.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);

  std::vector<Ipv4> listed;
  std::map<Ipv4, std::string> keys;
  for (std::size_t i = 0; i < PROBES; ++i) {
    const Target& target = targets[i % ips.size()];
    const Ipv4 ip = ips[i % ips.size()];
    EXPECT_EQ(text(found[i]), target.port ? format_ipv4(ip) + ":" + std::to_string(*target.port) : "absent")
        << target.name;
    // An address is listed once for every probe that refused it. Two targets with 11 probes each
    // make 22 entries, duplicates included.
    if (target.listed) listed.push_back(ip);
    if (target.port) keys[ip] = test::identity_fingerprint(*pki_, "main");
  }
  auto rejected = context->rejected_servers.copy();
  // The order of the refusals depends on the threads, so both lists are sorted before they are
  // compared.
  std::ranges::sort(rejected);
  std::ranges::sort(listed);
  EXPECT_EQ(rejected, listed);
  EXPECT_EQ(context->keys_by_ip.copy(), keys);
  // Only servers from the test's own CA can teach an organisation, so the one from the foreign CA
  // must leave no trace here.
  EXPECT_EQ(context->config->copy().org, pki_->org());
}

// The probe's own handshake, seen from a server: no server_name extension for an
// address, and a close_notify before the connection ends.
TEST_F(Probe, HandshakeSendsNoServerNameAndEndsWithCloseNotify) {
  const Ipv4 ip = test::fresh_loopback_address();
  const sockaddr_in address = test::socket_address(ip, 443);
  // Socket and queue are ready before the probe starts, so its connection succeeds even if the
  // server thread runs late.
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_EQ(::bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(listener, 8), 0);
  const SslCtxPtr server_ctx(SSL_CTX_new(TLS_server_method()));
  ASSERT_TRUE(server_ctx);
  ASSERT_EQ(SSL_CTX_use_certificate_file(server_ctx.get(), pki_->server_cert("valid").c_str(), SSL_FILETYPE_PEM), 1);
  ASSERT_EQ(SSL_CTX_use_PrivateKey_file(server_ctx.get(), pki_->server_key("valid").c_str(), SSL_FILETYPE_PEM), 1);
  SSL_CTX_set_num_tickets(server_ctx.get(), 0);  // nothing left unread when the client closes
  // `server_name` starts as true, so the test fails if the callback that sets it never runs. The
  // thread writes these fields and the test reads them only after join().
  struct Seen {
    bool handshake = false;
    bool server_name = true;
    bool close_notify = false;
  } seen;
  SSL_CTX_set_client_hello_cb(
      server_ctx.get(),
      [](SSL* ssl, int*, void* arg) {
        const unsigned char* data = nullptr;
        std::size_t length = 0;
        // SSL_client_hello_get0_ext returns 1 only if the extension is in the ClientHello. The
        // callback just notes that and lets the handshake go on.
        static_cast<Seen*>(arg)->server_name =
            SSL_client_hello_get0_ext(ssl, TLSEXT_TYPE_server_name, &data, &length) == 1;
        return SSL_CLIENT_HELLO_SUCCESS;
      },
      &seen);

  std::jthread server([&] {
    // Waits at most 10 s for a connection, so the thread ends and can be joined even if the probe
    // never connects.
    pollfd incoming{listener, POLLIN, 0};
    if (::poll(&incoming, 1, 10000) == 1) {
      const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      // Limits each read on the connection to 5 s, so a client that stays silent cannot block the
      // thread.
      const timeval timeout{5, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
      const SslPtr ssl(SSL_new(server_ctx.get()));
      if (fd >= 0 && ssl && SSL_set_fd(ssl.get(), fd) == 1 && SSL_accept(ssl.get()) == 1) {
        seen.handshake = true;
        char byte;
        const int n = SSL_read(ssl.get(), &byte, 1);
        // SSL_ERROR_ZERO_RETURN means that the peer sent close_notify. A connection that is simply
        // cut off gives a different error, so the two endings can be told apart.
        seen.close_notify = n <= 0 && SSL_get_error(ssl.get(), n) == SSL_ERROR_ZERO_RETURN;
      }
      if (fd >= 0) ::close(fd);
    }
    ::close(listener);  // the identity request that follows finds nobody
  });
  const auto context = make_context(with_org());
  ASSERT_TRUE(context);

  // Accepted although the identity request gets no answer, because no key is pinned.
  EXPECT_EQ(text(probe_server(*context, ip, 1500ms)), format_ipv4(ip) + ":443");
  // Must come before the checks on `seen`, which the thread is still filling until then.
  server.join();
  EXPECT_TRUE(seen.handshake);
  EXPECT_FALSE(seen.server_name);
  EXPECT_TRUE(seen.close_notify);
  // Without an identity answer no key is proven, so none may be recorded for the accepted address.
  EXPECT_TRUE(context->keys_by_ip.copy().empty());
}

}  // namespace
}  // namespace olvio
