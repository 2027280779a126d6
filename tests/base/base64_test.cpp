#include "base/base64.hpp"

#include <gtest/gtest.h>

#include "base/assets.hpp"

namespace olvio {
namespace {

TEST(Base64Strict, Decodes) {
  const std::pair<const char*, const char*> good[] = {
      {"", ""}, {"Zg==", "f"}, {"Zm8=", "fo"}, {"Zm9v", "foo"}, {"Zm9vYmFy", "foobar"}, {"+/+/", "\xfb\xff\xbf"}};
  for (auto [in, out] : good) {
    auto decoded = decode_base64_strict(in);
    ASSERT_TRUE(decoded) << in;
    EXPECT_EQ(*decoded, out);
  }
}

TEST(Base64Strict, Refuses) {
  const char* bad[] = {
      "Zg",        // padding missing
      "Zg=",       // short padding
      "Zh==",      // non-canonical: unused bits set
      "Zm9=",      // non-canonical
      "Zm 9v",     // white space
      "Zm9v\n",    // trailing line feed
      "Z===",      // too much padding
      "=Zm9",      // padding first
      "Zg==Zm9v",  // padding in the middle
      "Zm-_",      // URL alphabet
      "Zm9v====",
  };
  for (const char* in : bad) EXPECT_FALSE(decode_base64_strict(in)) << in;
}

TEST(EmbeddedPem, LineRules) {
  EXPECT_EQ(decode_embedded_pem("-----BEGIN X-----\r\nZm9v\r\nYmFy\r\n-----END X-----\r\n").value(), "foobar");
  EXPECT_EQ(decode_embedded_pem("-----BEGIN X-----\nZm9v\nYmFy\n-----END X-----").value(), "foobar");
  EXPECT_EQ(decode_embedded_pem("  Zm9v\nYmFy  \n").value(), "foobar");  // trimmed at both ends
  EXPECT_FALSE(decode_embedded_pem("-----BEGIN X-----\nZm9v YmFy\n-----END X-----\n"));  // inner space
  EXPECT_FALSE(decode_embedded_pem("-----BEGIN X-----\n-----END X-----\n"));
  EXPECT_FALSE(decode_embedded_pem("-----BEGIN X-----\nZm9vYg\n-----END X-----\n"));
}

TEST(EmbeddedPem, ShippedCaDecodes) {
  auto der = decode_embedded_pem(assets::EMBEDDED_CA_PEM);
  ASSERT_TRUE(der) << der.error();
  ASSERT_GT(der->size(), 2u);
  EXPECT_EQ(static_cast<unsigned char>((*der)[0]), 0x30);  // a DER SEQUENCE
}

}  // namespace
}  // namespace olvio
