// The pure rules of the update check: which cloud versions count as newer, what is
// read from the version document, and how the self-test's texts are formed.
#include <gtest/gtest.h>

#include <string>

#include "atualizacao/installer.hpp"
#include "atualizacao/update.hpp"

namespace olvio {
namespace {

TEST(IsNewerVersion, ComparesDottedPiecesWithTheRunningVersion) {
  ASSERT_EQ(APP_VERSION, "1.0.11");
  const struct {
    const char* version;
    bool newer;
  } cases[] = {
      {"1.0.11", false},
      {"1.0.12", true},
      {"1.0.10", false},
      {"1.0.11.0", true},  // a longer list after an equal prefix is newer
      {"1.1", true},
      {"2", true},
      {"1.0", false},
      {"1", false},
      {"0.9.99", false},
      {"1.0.11-beta", false},  // the odd piece counts as 0: 1.0.0
      {"v1.0.12", false},      // 0.0.12
      {" 1.0.12", false},
      {"1.0.12 ", false},
      {"+1.0.+12", true},      // a leading plus is part of the number
      {"1.0.++12", false},
      {"1.0.-12", false},
      {"01.00.012", true},
      {"1.0.4294967295", true},
      {"1.0.4294967296", false},  // overflows u32: 0
      {"1.0.99999999999999999999", false},
      {"1..12", true},  // 1.0.12
      {"1.0.11.", true},  // 1.0.11.0
      {"", false},
      {".", false},
      {"1.0.12\n", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_newer_version(c.version), c.newer) << '"' << c.version << '"';
}

// The cases name "linux" for this platform and "windows" for another; a Windows
// build swaps the two.
std::string for_this_platform(std::string text) {
  if (PLATFORM_KEY == "linux") return text;
  for (std::size_t at = 0; (at = text.find("linux", at)) != std::string::npos;) text.replace(at, 5, "\x01");
  for (std::size_t at = 0; (at = text.find("windows", at)) != std::string::npos;) text.replace(at, 7, "linux");
  for (std::size_t at = 0; (at = text.find('\x01', at)) != std::string::npos;) text.replace(at, 1, PLATFORM_KEY);
  return text;
}

TEST(VersionDocument, ReadsOnlyThisPlatformsVersionAndDigest) {
  ASSERT_TRUE(PLATFORM_KEY == "linux" || PLATFORM_KEY == "windows");
  const std::string d = "ab12" + std::string(60, 'c');
  const struct {
    std::string body;
    std::optional<VersionOffer> offer;
  } cases[] = {
      {R"({"linux":"1.0.12","sha256":{"linux":")" + d + R"("}})", VersionOffer{"1.0.12", d}},
      {R"({"linux":"1.0.12","sha256":{"linux":"AB12CC"}})", VersionOffer{"1.0.12", "ab12cc"}},
      // Only A to Z are lower-cased; whatever else is there stays and will not match.
      {R"({"linux":"1.0.12","sha256":{"linux":"\u00c9F"}})", VersionOffer{"1.0.12", "\xC3\x89" "f"}},
      {R"({"linux":" 1.0.12 ","sha256":{"linux":"aa"}})", VersionOffer{" 1.0.12 ", "aa"}},
      {R"({"linux":"1.0.12"})", VersionOffer{"1.0.12", std::nullopt}},
      {R"({"linux":"1.0.12","sha256":"aa"})", VersionOffer{"1.0.12", std::nullopt}},
      {R"({"linux":"1.0.12","sha256":{"windows":"aa"}})", VersionOffer{"1.0.12", std::nullopt}},
      {R"({"linux":"1.0.12","sha256":{"linux":17}})", VersionOffer{"1.0.12", std::nullopt}},
      {R"({"linux":"1.0.12","sha256":null,"outro":[1,{"x":2}]})", VersionOffer{"1.0.12", std::nullopt}},
      {R"({"windows":"9.9.9","sha256":{"windows":"aa"}})", std::nullopt},
      {R"({"linux":1.12})", std::nullopt},
      {R"({"linux":null})", std::nullopt},
      {R"(["linux","1.0.12"])", std::nullopt},
      {R"("1.0.12")", std::nullopt},
      {R"({"linux":"1.0.12")", std::nullopt},
      {"", std::nullopt},
      {"<html>503</html>", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto offer = read_version_document(for_this_platform(c.body));
    ASSERT_EQ(offer.has_value(), c.offer.has_value()) << c.body;
    if (!offer) continue;
    EXPECT_EQ(offer->version, c.offer->version) << c.body;
    EXPECT_EQ(offer->sha256, c.offer->sha256) << c.body;
  }
}

TEST(VersionDocument, DeepNestingElsewhereIsHarmless) {
  const std::string deep = std::string(200'000, '[') + std::string(200'000, ']');
  const auto offer = read_version_document(for_this_platform(R"({"x":)" + deep + R"(,"linux":"1.0.12"})"));
  ASSERT_TRUE(offer);
  EXPECT_EQ(offer->version, "1.0.12");
}

TEST(Sha256Hex, LowercaseHexOfTheDigest) {
  EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(sha256_hex(std::string("\0\xff", 2)), "06eb7d6a69ee19e5fbdf749018d3d2abfa04bcbd1365db312eb86dc7169389b8");
}

TEST(SelfTestTexts, QuotedForm) {
  const struct {
    std::string text;
    std::string quoted;
  } cases[] = {
      {"1.0.12", R"("1.0.12")"},
      {"", R"("")"},
      {R"(a"b\c)", R"("a\"b\\c")"},
      {std::string("t\tr\rn\nz\0.", 9), R"("t\tr\rn\nz\0.")"},
      {"\x1b[31m", R"("\u{1b}[31m")"},
      {"\x7f", R"("\u{7f}")"},
      {"\xC2\x85", R"("\u{85}")"},             // NEL, a C1 control
      {"a\xC2\xA0" "b", R"("a\u{a0}b")"},      // no-break space
      {"\xE2\x80\x8B", R"("\u{200b}")"},       // zero-width space
      {"\xEF\xBB\xBF", R"("\u{feff}")"},
      {"\xEE\x80\x80", R"("\u{e000}")"},       // private use
      {"caf\xC3\xA9 \xE2\x80\xA6 \xF0\x9F\x8D\xBD", "\"caf\xC3\xA9 \xE2\x80\xA6 \xF0\x9F\x8D\xBD\""},
      {"'", R"("'")"},
      {"bad\xFF", "\"bad\xEF\xBF\xBD\""},      // invalid bytes shown as U+FFFD
  };
  for (const auto& c : cases) EXPECT_EQ(quoted_text(c.text), c.quoted) << c.text;
}

TEST(SelfTestTexts, TrimsWhiteSpaceAtBothEndsOnly) {
  const struct {
    std::string out;
    std::string trimmed;
  } cases[] = {
      {"1.0.12\n", "1.0.12"},
      {"1.0.12\r\n", "1.0.12"},
      {" \t\v\f1.0.12 \r\n\n", "1.0.12"},
      {"\xC2\xA0" "1.0.12\xE3\x80\x80\xE2\x80\xA8", "1.0.12"},  // no-break, ideographic, line separator
      {"1.0 .12", "1.0 .12"},
      {"\xE2\x80\x8B" "1.0.12", "\xE2\x80\x8B" "1.0.12"},  // zero-width space is not white space
      {"1.0.12\xFF\n", "1.0.12\xEF\xBF\xBD"},
      {" \n ", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(trim_white_space(c.out), c.trimmed) << quoted_text(c.out);
}

}  // namespace
}  // namespace olvio
