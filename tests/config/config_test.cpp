/*
 * Exercises the config both as text and as a file: parsing fills a Config from a JSON object,
 * serializing gives one exact byte form, and saving then loading must give back an equal value.
 * The parse cases are a parameterized suite that needs no disk, while the file cases run in the
 * folder that TempDir provides. Failure is never reported by a return value here: bad or missing
 * input shows as defaults, and a save that cannot work just returns.
 */
#include "config/config.hpp"

#include <gtest/gtest.h>

#include <string>

#include "config/config_fixture.hpp"
#include "support/files.hpp"

namespace olvio {
namespace {

using test::TempDir;

// The initializers of expected are positional: org, last IP, server key, dark. The JSON keys stand
// in another order.
struct LoadCase {
  const char* name;
  const char* document;
  Config expected;
};

// GoogleTest finds this by argument-dependent lookup and prints the case name in a failure, not
// the raw bytes of the struct.
void PrintTo(const LoadCase& c, std::ostream* os) { *os << c.name; }

class ConfigParse : public ::testing::TestWithParam<LoadCase> {};

TEST_P(ConfigParse, FieldsFromDocument) { EXPECT_EQ(parse_config(GetParam().document), GetParam().expected); }

// A member of the wrong type loses only itself, but text that is not exactly one JSON object loses
// everything, even when a good org comes first.
INSTANTIATE_TEST_SUITE_P(
    Documents, ConfigParse,
    ::testing::Values(
        LoadCase{"empty", "", Config{}},
        LoadCase{"full",
                 R"({"dark":true,"lastIp":"192.168.0.3","org":"cantina","servidorChave":"ab"})",
                 Config{"cantina", "192.168.0.3", "ab", true}},
        LoadCase{"wrong_types_fall_back_alone", R"({"dark":"true","lastIp":7,"org":"o","servidorChave":null})",
                 Config{"o", std::nullopt, std::nullopt, false}},
        LoadCase{"trailing_word_rejects_all", R"({"org":"o","dark":true} x)", Config{}},
        LoadCase{"surrounding_white_space", " \n\t{\"org\":\"o\"}\r\n ", Config{"o", std::nullopt, std::nullopt, false}},
        LoadCase{"array_is_not_object", R"([{"org":"o"}])", Config{}},
        LoadCase{"unknown_keys_ignored", R"({"x":{"y":[1,2]},"org":"o"})", Config{"o", std::nullopt, std::nullopt, false}},
        LoadCase{"empty_org_stays_text", R"({"org":""})", Config{"", std::nullopt, std::nullopt, false}},
        LoadCase{"non_ascii_kept", "{\"org\":\"caf\xC3\xA9\"}", Config{"caf\xC3\xA9", std::nullopt, std::nullopt, false}},
        LoadCase{"syntax_error", R"({"org":"o",})", Config{}},
        LoadCase{"two_documents", R"({"org":"o"}{"org":"p"})", Config{}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ConfigSerialize, ExactBytes) {
  // Unset fields are written as null, not left out, and the keys are in alphabetical order.
  EXPECT_EQ(serialize_config(Config{}), R"({"dark":false,"lastIp":null,"org":null,"servidorChave":null})");
  EXPECT_EQ(serialize_config(Config{"caf\xC3\xA9 \"x\"\n", "10.0.0.3", "k", true}),
            "{\"dark\":true,\"lastIp\":\"10.0.0.3\",\"org\":\"caf\xC3\xA9 \\\"x\\\"\\n\",\"servidorChave\":\"k\"}");
}

TEST_F(TempDir, SaveThenLoadRoundTripsAndCreatesFolders) {
  const auto path = dir_ / "a" / "Olvio" / "cliente.json";
  const Config config{"org", "192.168.0.3", std::string(64, 'f'), true};
  save_config_to(config, path);
  EXPECT_EQ(load_config_from(path), config);
  EXPECT_EQ(test::read_text(path), serialize_config(config));
  // The temporary file must not outlive a successful save.
  EXPECT_FALSE(std::filesystem::exists(dir_ / "a" / "Olvio" / "cliente.tmp"));
}

TEST_F(TempDir, MissingFileGivesDefaults) { EXPECT_EQ(load_config_from(dir_ / "nope.json"), Config{}); }

TEST_F(TempDir, SaveDropsUnknownMembers) {
  const auto path = dir_ / "cliente.json";
  write_file(path, R"({"extra":1,"org":"o","dark":true})");
  // Config has no place for "extra", so the round trip through it is what drops the member.
  save_config_to(load_config_from(path), path);
  EXPECT_EQ(test::read_text(path), R"({"dark":true,"lastIp":null,"org":"o","servidorChave":null})");
}

TEST_F(TempDir, UnwritableFolderIsSilent) {
  // A regular file where the folder should be: neither the folder nor the file can exist.
  write_file(dir_ / "Olvio", "x");
  save_config_to(Config{"o", std::nullopt, std::nullopt, true}, dir_ / "Olvio" / "cliente.json");
  EXPECT_EQ(test::read_text(dir_ / "Olvio"), "x");
}

}  // namespace
}  // namespace olvio
