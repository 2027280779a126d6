// The update's signature rule over plain signer data: what a running build's
// signature lets it install. Real signatures are in tests/platform/signature_files_test.cpp.
#include <gtest/gtest.h>

#include <expected>
#include <optional>
#include <string>

#include "atualizacao/installer.hpp"

namespace olvio {
namespace {

using platform::Invalid;
using platform::SignatureCheck;
using platform::Signer;
using platform::Unsigned;
using platform::Valid;

// Both common names are derived from the other arguments with " CN" added, so an expected text
// shows which field was printed: signer("olvio", "ca", "raiz") must appear in an error as "olvio
// CN" and "ca CN", not as "olvio" and "ca".
Signer signer(std::string subject, std::string issuer, std::string root) {
  Signer s;
  s.subject = subject;
  s.issuer = issuer;
  s.common_name = subject + " CN";
  s.issuer_common_name = issuer + " CN";
  s.root_sha256 = root;
  return s;
}

// An accepted build gives "", so a case that expects an error text fails by comparison instead of
// reading error() from a result that holds none.
std::string error_of(const std::expected<void, std::string>& result) { return result ? "" : result.error(); }

const Signer OURS = signer("olvio", "ca", "raiz");

// One row of the table; running and candidate go to the rule in this order, and swapping them
// would turn most of the cases round.
struct Case {
  const char* name;
  SignatureCheck running;
  SignatureCheck candidate;
  std::optional<std::string> error;  // absent: installed
};

// What is known of the running build picks the branch. Unsigned accepts whatever comes, even a
// broken signature. A signer, from Valid or carried by an expired Invalid, demands a valid
// candidate with the same subject, issuer and root. Invalid without a signer refuses even OURS, as
// there is nothing to compare with.
TEST(NewBuildSignature, FollowsTheRunningBuildsSigner) {
  const Case cases[] = {
      {"unsigned running takes an unsigned build", Unsigned{}, Unsigned{}, std::nullopt},
      {"unsigned running takes any signer's build", Unsigned{}, Valid{signer("outro", "x", "y")}, std::nullopt},
      {"unsigned running takes a broken signature", Unsigned{}, Invalid{"0x80096010", std::nullopt}, std::nullopt},
      {"same holder, same root", Valid{OURS}, Valid{signer("olvio", "ca", "raiz")}, std::nullopt},
      {"running signature expired: its signer still rules", Invalid{"0x800B0101", OURS}, Valid{OURS}, std::nullopt},
      {"unsigned build", Valid{OURS}, Unsigned{},
       "assinatura do novo executável ausente (esperada de \"olvio CN\" (emitido por \"ca CN\"))"},
      {"broken signature", Valid{OURS}, Invalid{"0x80096010 (digest)", OURS},
       "assinatura do novo executável inválida: 0x80096010 (digest)"},
      {"another holder", Valid{OURS}, Valid{signer("outro", "ca", "raiz")},
       "assinatura do novo executável de outro signatário: \"outro CN\" (emitido por \"ca CN\"), esperado "
       "\"olvio CN\" (emitido por \"ca CN\")"},
      {"another issuer", Valid{OURS}, Valid{signer("olvio", "outra ca", "raiz")},
       "assinatura do novo executável de outro signatário: \"olvio CN\" (emitido por \"outra ca CN\"), esperado "
       "\"olvio CN\" (emitido por \"ca CN\")"},
      {"the same names under another root", Valid{OURS}, Valid{signer("olvio", "ca", "outra raiz")},
       "assinatura do novo executável de outro signatário: \"olvio CN\" (emitido por \"ca CN\") sob outra raiz"},
      {"expired running, another holder", Invalid{"0x800B0101", OURS}, Valid{signer("outro", "ca", "raiz")},
       "assinatura do novo executável de outro signatário: \"outro CN\" (emitido por \"ca CN\"), esperado "
       "\"olvio CN\" (emitido por \"ca CN\")"},
      {"running signature unreadable", Invalid{"0x80096001", std::nullopt}, Valid{OURS},
       "assinatura do novo executável não verificada: a do programa em execução é ilegível (0x80096001)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto checked = check_new_build_signature(c.running, c.candidate);
    // The streamed checked.error() is evaluated only when the expectation fails, which is when an
    // error exists to be read.
    if (c.error)
      EXPECT_EQ(error_of(checked), *c.error);
    else
      EXPECT_TRUE(checked.has_value()) << checked.error();
  }
}

}  // namespace
}  // namespace olvio
