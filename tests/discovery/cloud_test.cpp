// The cloud lookup against the cloud simulator on 127.0.0.1. Every address the cloud
// reports, and the local network the lookup is told about, is in 127/8: should the
// "already tried" rule break, the probe it makes still stays on this machine.
#include "discovery/cloud.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <string_view>
#include <vector>

#include "support/cloud_simulator.hpp"
#include "support/probe_restaurant_server.hpp"
#include "base/assets.hpp"
#include "base/base64.hpp"
#include "tls/tls_config.hpp"

namespace olvio {
namespace {

// The slash, question mark and hash must be encoded, or an organisation name could end its path
// segment early. Encoding goes byte by byte: ã is C3 A3 in UTF-8 and becomes %C3%A3.
TEST(CloudPercentEncoding, EncodesEveryByteButTheUnreservedOnes) {
  struct Row { std::string_view org, encoded; };
  const Row rows[] = {
      {"casa do pão", "casa%20do%20p%C3%A3o"},
      {"", ""},
      {"AZaz09-._~", "AZaz09-._~"},
      {"a/b?c#d%e+f&g=h", "a%2Fb%3Fc%23d%25e%2Bf%26g%3Dh"},
      {"..", ".."},
      {std::string_view("\x00\x7f\xff", 3), "%00%7F%FF"},
      {"Ü", "%C3%9C"},
  };
  for (const Row& row : rows) EXPECT_EQ(percent_encode(row.org), row.encoded) << row.org;
  EXPECT_EQ(server_address_url("https://nuvem.exemplo", ""), "https://nuvem.exemplo/api/app//servidor-local");
}

// What one lookup produced: the progress steps in the order they were reported, and the final
// answer.
struct Lookup {
  std::vector<std::string> steps;
  CloudAnswer answer;
};

// Gives each test its own simulator and a real TLS configuration. A test sets the simulator's
// routes, calls ask, then compares the answer's text and the reported steps.
class CloudLookupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    cloud_ = test::start_cloud_simulator();
    ASSERT_TRUE(cloud_);
    // This CA goes into the TLS configuration for the local server; the cloud connection is
    // checked against the file named in endpoint() instead.
    auto ca = decode_embedded_pem(assets::EMBEDDED_CA_PEM);
    ASSERT_TRUE(ca);
    config_ = std::make_shared<Guarded<Config>>();
    auto tls = create_local_tls_config(std::move(*ca), config_);
    ASSERT_TRUE(tls) << tls.error();
    tls_ = *tls;
  }

  // Hands over the simulator's own CA file, since with an empty path the lookup relies on the
  // public roots and refuses the simulator's certificate.
  CloudEndpoint endpoint() const { return {cloud_->https_url(), cloud_->ca_file().string()}; }

  Lookup ask(std::string_view org, const CloudEndpoint& where, const std::optional<Ipv4>& last = std::nullopt) {
    DiscoveryContext context;
    context.tls_config = tls_;
    context.config = config_;
    // The callback holds its own share of the vector, so it stays valid for as long as any copy of
    // the context does.
    auto steps = std::make_shared<std::vector<std::string>>();
    context.report_step = [steps](const std::string& text) { steps->push_back(text); };
    const std::vector<Ipv4> networks{{127, 70, 0, 10}};
    const std::vector<Ipv4> stage1{{127, 70, 0, 3}};
    CloudAnswer answer = ask_cloud_for_server(context, org, stage1, last, networks, where);
    return {*steps, std::move(answer)};
  }

  // Serves the route for the organisation "cantina" only, so tests that use it must ask for that
  // name.
  void answer_with(const nlohmann::json& route) const {
    cloud_->set_routes({{"/api/app/cantina/servidor-local", route}});
  }

  std::unique_ptr<test::CloudSimulator> cloud_;
  SharedConfig config_;
  std::shared_ptr<TlsConfig> tls_;
};

// The step expected first in every lookup, and the only one when no probe follows.
const std::string ASKING = "3 de 4 · Perguntando à nuvem o endereço do servidor…";

TEST_F(CloudLookupTest, ResultTextsForEachAnswer) {
  const Ipv4 nobody = test::fresh_loopback_address();
  const std::string nobody_text = format_ipv4(nobody);
  struct Row { nlohmann::json route; std::string line; };
  const std::vector<Row> rows = {
      {{{"status", 404}, {"body", R"({"ip":"127.70.0.50"})"}}, "• Nuvem: o servidor ainda não informou o IP"},
      {{{"status", 500}, {"body", R"({"ip":"127.70.0.50"})"}}, "• Nuvem: erro (HTTP 500)"},
      {{{"status", 403}}, "• Nuvem: erro (HTTP 403)"},
      {{{"body", R"({"ip":null})"}}, "• Nuvem: resposta sem IP"},
      {{{"body", R"({"endereco":"127.70.0.50"})"}}, "• Nuvem: resposta sem IP"},
      {{{"body", R"({"ip":2135293952})"}}, "• Nuvem: resposta sem IP"},
      {{{"body", R"({"ip":"127.70.0.050"})"}}, "• Nuvem: resposta sem IP"},
      {{{"body", R"({"ip":" 127.70.0.50"})"}}, "• Nuvem: resposta sem IP"},
      {{{"body", R"(["127.70.0.50"])"}}, "• Nuvem: resposta sem IP"},
      // The upper-range neighbour, the stage-1 candidate and the last address were tried.
      {{{"body", R"({"ip":"127.70.0.150","outro":1})"}}, "• Nuvem: informou 127.70.0.150, já testado"},
      {{{"body", R"({"ip":"127.70.0.3"})"}}, "• Nuvem: informou 127.70.0.3, já testado"},
      {{{"body", R"({"ip":"127.70.9.2"})"}}, "• Nuvem: informou 127.70.9.2, já testado"},
      // Not yet tried: another network, and the lower range that stage 4 scans again.
      {{{"body", R"({"ip":")" + nobody_text + R"("})"}}, "• Nuvem: " + nobody_text + " não respondeu"},
      {{{"body", R"({"ip":"127.70.0.50"})"}}, "• Nuvem: 127.70.0.50 não respondeu"},
  };
  for (const Row& row : rows) {
    answer_with(row.route);
    const Lookup lookup = ask("cantina", endpoint(), Ipv4{127, 70, 9, 2});
    ASSERT_TRUE(std::holds_alternative<std::string>(lookup.answer)) << row.route.dump();
    EXPECT_EQ(std::get<std::string>(lookup.answer), row.line) << row.route.dump();
    // A probe, and its step, only for an address no earlier stage covered.
    std::vector<std::string> steps{ASKING};
    if (row.line.ends_with(" não respondeu")) {
      const std::string address = row.line.substr(row.line.find(": ") + 2, row.line.rfind(" não") - row.line.find(": ") - 2);
      steps.push_back("3 de 4 · Tentando " + address + " (informado pela nuvem)…");
    }
    EXPECT_EQ(lookup.steps, steps) << row.route.dump();
  }
}

TEST_F(CloudLookupTest, MalformedBodyNamesTheReaderError) {
  // The second body starts with a complete object and a good address; the trailing x must still
  // spoil the whole answer.
  for (const std::string body : {"isto não é JSON", R"({"ip":"127.70.0.50"} x)", ""}) {
    answer_with({{"body", body}});
    const Lookup lookup = ask("cantina", endpoint());
    ASSERT_TRUE(std::holds_alternative<std::string>(lookup.answer)) << body;
    const std::string& line = std::get<std::string>(lookup.answer);
    EXPECT_TRUE(line.starts_with("• Nuvem: resposta inválida (Failed to read JSON: ")) << line;
    EXPECT_TRUE(line.ends_with(")")) << line;
    // Longer than the bare frame, so the reader's own description has to be there.
    EXPECT_GT(line.size(), std::string("• Nuvem: resposta inválida (Failed to read JSON: )").size()) << line;
  }
}

// The text between "• Nuvem: {prefix}(" and the closing ")".
std::string error_in(const std::string& line, const std::string& prefix) {
  const std::string opening = "• Nuvem: " + prefix + "(";
  // A line of another shape comes back as a sentence that quotes it, so the caller's prefix check
  // fails with the line in view.
  if (!line.starts_with(opening) || !line.ends_with(")")) return "not a '" + opening + "…)' line: " + line;
  return line.substr(opening.size(), line.size() - opening.size() - 1);
}

std::size_t code_points(std::string_view utf8) {
  // Counts every byte except UTF-8 continuation bytes (10xxxxxx): é is C3 A9 and counts once. A
  // signed char does no harm, as the mask keeps only the two bits that matter.
  return static_cast<std::size_t>(std::ranges::count_if(utf8, [](char c) { return (c & 0xC0) != 0x80; }));
}

// The status said the answer was coming; what failed was reading it.
TEST_F(CloudLookupTest, BodyThatCannotBeReadAfterAGoodStatusIsAnInvalidAnswer) {
  // An address that was not yet tried: if the broken answer were used after all, a probe step
  // would appear and the check on the steps would fail.
  const std::string body = R"({"ip":"127.70.0.50"})";
  struct Row {
    const char* what;
    nlohmann::json route;
  };
  const Row rows[] = {
      {"connection closed halfway", {{"body", body}, {"cut_after", 5}}},
      {"status 203, connection closed before the body", {{"status", 203}, {"body", body}, {"cut_after", 0}}},
      {"body still coming at the time limit", {{"body", body}, {"pad_to", 4096}, {"drip_seconds", 8}}},
  };
  for (const Row& row : rows) {
    answer_with(row.route);
    const Lookup lookup = ask("cantina", endpoint());
    ASSERT_TRUE(std::holds_alternative<std::string>(lookup.answer)) << row.what;
    const std::string error = error_in(std::get<std::string>(lookup.answer), "resposta inválida ");
    EXPECT_TRUE(error.starts_with("Failed to read JSON: ")) << row.what << ": " << error;
    EXPECT_GT(error.size(), std::string("Failed to read JSON: ").size()) << row.what;
    EXPECT_EQ(lookup.steps, std::vector<std::string>{ASKING}) << row.what;
  }
}

TEST_F(CloudLookupTest, DetailLineCarriesAtMost200CharactersOfTheError) {
  // An unterminated string of 64 KiB: the reader's description quotes all it read.
  answer_with({{"body", "\""}, {"pad_to", MAX_CLOUD_ANSWER_BYTES}});
  const Lookup lookup = ask("cantina", endpoint());
  ASSERT_TRUE(std::holds_alternative<std::string>(lookup.answer));
  const std::string error = error_in(std::get<std::string>(lookup.answer), "resposta inválida ");
  EXPECT_TRUE(error.starts_with("Failed to read JSON: ")) << error;
  // Exactly the limit, not merely below it, which shows that the description was longer and was
  // cut. The "Failed to read JSON: " prefix counts towards the limit.
  EXPECT_EQ(code_points(error), MAX_DETAIL_ERROR_CHARS) << error.substr(0, 400);
}

TEST(CloudDetailError, KeepsTheFirst200CharactersOfValidUtf8) {
  const std::string a199(199, 'a');
  struct Row {
    std::string error, kept;
  };
  // Length is measured in characters after repair: 199 a's and é are 201 bytes but 200 characters
  // and stay whole. In the last row the bad byte becomes one U+FFFD, so 3 + 1 + 196 = 200.
  const Row rows[] = {
      {"", ""},
      {"sem rota", "sem rota"},
      {std::string(200, 'x'), std::string(200, 'x')},
      {std::string(201, 'x'), std::string(200, 'x')},
      {a199 + "é" + "xyz", a199 + "é"},          // cut after a two-byte character, not inside it
      {a199 + "\xF0\x9F\x8D\x95", a199 + "\xF0\x9F\x8D\x95"},  // a four-byte one is one character
      {"mal\xFF" + std::string(300, 'x'), "mal\xEF\xBF\xBD" + std::string(196, 'x')},
  };
  for (const Row& row : rows) EXPECT_EQ(error_for_detail_line(row.error), row.kept) << row.error.size();
}

TEST_F(CloudLookupTest, OrganisationTravelsPercentEncodedInThePath) {
  for (const auto& [org, path] : std::vector<std::pair<std::string, std::string>>{
           {"casa do pão", "/api/app/casa%20do%20p%C3%A3o/servidor-local"}, {"", "/api/app//servidor-local"}}) {
    // Empties the request log, so that the comparison below sees this lookup's request alone.
    cloud_->take_requests();
    const Lookup lookup = ask(org, endpoint());
    // No route is set in this test, and the expected line is the one for status 404.
    EXPECT_EQ(std::get<std::string>(lookup.answer), "• Nuvem: o servidor ainda não informou o IP");
    EXPECT_EQ(cloud_->take_requests(), std::vector<std::string>{"https GET " + path});
  }
}

TEST_F(CloudLookupTest, RedirectsAreFollowedOnHttpsOnly) {
  // An https address on the plain HTTP port: the scheme is acceptable, but the TLS handshake
  // cannot succeed.
  const std::string no_tls = "https://127.0.0.1:" + std::to_string(cloud_->http_port);
  cloud_->set_routes({
      {"/api/app/cantina/servidor-local", {{"status", 302}, {"location", "/outro"}}},
      {"/outro", {{"body", R"({"ip":"127.70.0.150"})"}}},
      {"/api/app/plain/servidor-local",
       {{"status", 302}, {"location", cloud_->http_url() + "/outro"}}},
      {"/api/app/longe/servidor-local", {{"status", 307}, {"location", no_tls + "/outro"}}},
      {"/api/app/cortada/servidor-local", {{"status", 301}, {"location", "/cortado"}}},
      {"/cortado", {{"body", R"({"ip":"127.70.0.150"})"}, {"cut_after", 4}}},
  });
  // The relative location is resolved against the https address, and the answer is read from the
  // target.
  EXPECT_EQ(std::get<std::string>(ask("cantina", endpoint()).answer), "• Nuvem: informou 127.70.0.150, já testado");
  // Drops the requests of the lookup above before the next one is checked.
  cloud_->take_requests();
  const std::string refused = std::get<std::string>(ask("plain", endpoint()).answer);
  EXPECT_TRUE(refused.starts_with("• Nuvem: sem resposta (")) << refused;
  // Only the first hop was requested: the lookup stopped at the plain http target without
  // contacting it.
  EXPECT_EQ(cloud_->take_requests(), std::vector<std::string>{"https GET /api/app/plain/servidor-local"});
  // The redirect's own status is not the answer: failing to reach its target is no answer,
  // and a target whose body breaks off is an invalid one.
  const std::string unreached = std::get<std::string>(ask("longe", endpoint()).answer);
  EXPECT_TRUE(unreached.starts_with("• Nuvem: sem resposta (")) << unreached;
  const std::string cut = std::get<std::string>(ask("cortada", endpoint()).answer);
  EXPECT_TRUE(cut.starts_with("• Nuvem: resposta inválida (Failed to read JSON: ")) << cut;
}

TEST_F(CloudLookupTest, TransportFailuresAreNoAnswer) {
  // A good answer is waiting, so a lookup that overlooked the failure would report an address
  // already tried instead of no answer.
  answer_with({{"body", R"({"ip":"127.70.0.150"})"}});
  const std::string port = std::to_string(cloud_->https_port);
  // Each endpoint spoils the working one in its own way: trust, host name, scheme, or a port that
  // does not speak TLS.
  const std::vector<CloudEndpoint> failing = {
      {cloud_->https_url(), ""},                                       // the public roots do not know the test root
      {"https://localhost:" + port, cloud_->ca_file().string()},       // the certificate names 127.0.0.1 only
      {cloud_->http_url(), cloud_->ca_file().string()},                // not https
      {"https://127.0.0.1:" + std::to_string(cloud_->http_port), cloud_->ca_file().string()},  // no TLS there
  };
  for (const CloudEndpoint& where : failing) {
    const Lookup lookup = ask("cantina", where);
    const std::string line = std::get<std::string>(lookup.answer);
    // The size check demands some text between the parentheses, since an empty reason would pass
    // the other two conditions.
    EXPECT_TRUE(line.starts_with("• Nuvem: sem resposta (") && line.ends_with(")") &&
                line.size() > std::string("• Nuvem: sem resposta ()").size())
        << where.base_url << ": " << line;
    EXPECT_EQ(lookup.steps, std::vector<std::string>{ASKING});
  }
}

}  // namespace
}  // namespace olvio
