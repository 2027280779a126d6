// check_signature on files signed by osslsigncode with testbed/codesign.py's holders
// (tests/platform/signature_files_test.py makes them and names the folder in
// OLVIO_TEST_SIGNED). Windows judges them with WinVerifyTrust (under Wine, with the
// roots trusted in the prefix but "d"'s); Linux reads who signed and judges nothing.
// On Windows, install_update with a signed copy of the process helper as the
// running build.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <expected>
#include <optional>
#include <string>
#include <variant>

#include "atualizacao/installer.hpp"
#include "platform/signature.hpp"
#include "support/files.hpp"

namespace olvio {
namespace {

namespace fs = std::filesystem;
using platform::Invalid;
using platform::Signer;
using platform::Unsigned;
using platform::Valid;

#ifdef _WIN32
// A constant rather than a macro, so both branches of each `if (JUDGED)` are compiled on both
// systems and only the one that applies runs.
constexpr bool JUDGED = true;
#else
constexpr bool JUDGED = false;
#endif

// Gives an empty path when the variable is not set, since a path must not be built from a null
// pointer; the fixture's directory check then stops the test.
fs::path folder() {
  const char* value = std::getenv("OLVIO_TEST_SIGNED");
  return value != nullptr ? fs::path(value) : fs::path();
}

// An error from check_signature is recorded as a failure here, and Unsigned is returned only so
// that the test can go on. The streamed error() is evaluated only when the expectation fails, so
// it is never read from a result that holds a value.
platform::SignatureCheck check(const char* name) {
  auto checked = platform::check_signature(folder() / name);
  EXPECT_TRUE(checked.has_value()) << name << ": " << checked.error();
  return checked ? *checked : platform::SignatureCheck{Unsigned{}};
}

// Looks in Invalid as well as Valid: where nothing is judged the signed files come back as
// Invalid, and the signer tests must still find who signed.
std::optional<Signer> signer_of(const platform::SignatureCheck& c) {
  if (const auto* valid = std::get_if<Valid>(&c)) return valid->signer;
  if (const auto* invalid = std::get_if<Invalid>(&c)) return invalid->signer;
  return std::nullopt;
}

// Empty for Valid and Unsigned, so a comparison with an expected reason fails for them instead of
// throwing.
std::string reason_of(const platform::SignatureCheck& c) {
  const auto* invalid = std::get_if<Invalid>(&c);
  return invalid != nullptr ? invalid->reason : "";
}

class SignedFiles : public ::testing::Test {
 protected:
  // A fatal failure in SetUp makes GoogleTest skip the test body, so no case runs against a folder
  // that is not there.
  void SetUp() override { ASSERT_TRUE(fs::is_directory(folder())) << "OLVIO_TEST_SIGNED"; }
};

TEST_F(SignedFiles, AFileWithoutSignatureIsUnsigned) {
  EXPECT_TRUE(std::holds_alternative<Unsigned>(check("unsigned.dll")));
  EXPECT_TRUE(std::holds_alternative<Unsigned>(check("not-a-program.txt")));
  // A file that cannot be found is an error, kept apart from a file found to have no signature.
  EXPECT_FALSE(platform::check_signature(folder() / "missing.dll").has_value());
}

TEST_F(SignedFiles, TheSignerIsReadFromTheSignature) {
  const auto build = signer_of(check("build.dll"));
  const auto build2 = signer_of(check("build2.dll"));
  const auto rogue = signer_of(check("rogue.dll"));
  const auto other = signer_of(check("other.dll"));
  // The optionals are dereferenced below, so a missing signer must end the test here.
  ASSERT_TRUE(build && build2 && rogue && other);
  EXPECT_EQ(build->common_name, "Olvio Garçom");
  EXPECT_EQ(build->issuer_common_name, "Olvio Testes Raiz");
  EXPECT_EQ(other->common_name, "Outro Editor");
  EXPECT_TRUE(platform::same_signer(*build, *build2)) << "another key of the same holder";
  // Names copied under a root of someone else's.
  EXPECT_EQ(rogue->subject, build->subject);
  EXPECT_EQ(rogue->issuer, build->issuer);
  // Subject and issuer are equal in both, so same_signer must weigh more than these names to tell
  // them apart.
  EXPECT_FALSE(platform::same_signer(*build, *rogue));
  EXPECT_FALSE(platform::same_signer(*build, *other));
  EXPECT_FALSE(build->microsoft_root);
}

TEST_F(SignedFiles, OnlyWindowsJudgesASignature) {
  for (const char* name : {"build.dll", "build2.dll", "rogue.dll", "other.dll"}) {
    SCOPED_TRACE(name);
    if (JUDGED)
      EXPECT_TRUE(std::holds_alternative<Valid>(check(name))) << reason_of(check(name));
    else
      EXPECT_EQ(reason_of(check(name)), "Authenticode não é verificado neste sistema");
  }
  if (JUDGED) {
    // Wine's WinVerifyTrust lets both roots through; the chain's status does not.
    EXPECT_EQ(reason_of(check("untrusted.dll")).substr(0, 10), "0x800B0109");
    // Ten characters cover "0x" and the eight hex digits; the text after the code is left out of
    // the comparison.
    EXPECT_EQ(reason_of(check("changed.dll")).substr(0, 10), "0x80096010");
  }
}

#ifdef _WIN32
// Empty on success, so an install that should have been refused but went through fails the message
// checks below.
std::string error_of(const std::expected<void, std::string>& result) { return result ? "" : result.error(); }

// The helper answers "--versao" with "1.0.11" (OLVIO_HELPER=print); each case
// installs one signed or unsigned copy of it over another.
class SignedInstall : public SignedFiles {
 protected:
  void SetUp() override {
    SignedFiles::SetUp();
    _putenv_s("OLVIO_HELPER", "print");
  }
  // On Windows, setting an empty value removes the variable, so later tests do not inherit it.
  void TearDown() override { _putenv_s("OLVIO_HELPER", ""); }

  // Builds a fresh folder for each pair, such as "instalar-helper.exe-helper-other.exe", clearing
  // what an earlier run left. The running build is a copy, so the signed originals stay as they
  // were for the next case.
  std::expected<void, std::string> install(const char* running, const char* candidate) {
    const fs::path dir = folder() / (std::string("instalar-") + running + "-" + candidate);
    fs::remove_all(dir);
    fs::create_directories(dir);
    exe_ = dir / "olvio-garcom.exe";
    fs::copy_file(folder() / running, exe_);
    // Must be read before install_update, which may replace the file; expect_untouched compares
    // against these bytes.
    running_bytes_ = test::read_text(exe_);
    candidate_bytes_ = test::read_text(folder() / candidate);
    return install_update(candidate_bytes_, "1.0.11", exe_);
  }
  // A refusal must leave the running build byte for byte as it was and no file at the new build's
  // path. It checks the latest install call.
  void expect_untouched() {
    EXPECT_EQ(test::read_text(exe_), running_bytes_);
    EXPECT_FALSE(fs::exists(new_build_path(exe_)));
  }

  // Overwritten by each install, so checks on one case must come before the next call.
  fs::path exe_;
  std::string running_bytes_, candidate_bytes_;
};

TEST_F(SignedInstall, ASignedBuildTakesOnlyABuildOfTheSameHolder) {
  auto same = install("helper-build.exe", "helper-build2.exe");
  EXPECT_TRUE(same.has_value()) << same.error();
  EXPECT_EQ(test::read_text(exe_), candidate_bytes_);

  auto other = install("helper-build.exe", "helper-other.exe");
  // rfind with position 0 matches only at the start: 0 means the message begins with this text,
  // and whatever follows is free.
  EXPECT_EQ(error_of(other).rfind("assinatura do novo executável de outro signatário: \"Outro Editor\"", 0), 0u)
      << error_of(other);
  expect_untouched();

  auto rogue = install("helper-build.exe", "helper-rogue.exe");
  // The signer's name alone would look like the right one here, so the whole message is compared,
  // including the issuer and the other root.
  EXPECT_EQ(error_of(rogue), "assinatura do novo executável de outro signatário: \"Olvio Garçom\" (emitido por "
                                "\"Olvio Testes Raiz\") sob outra raiz");
  expect_untouched();

  auto unsigned_build = install("helper-build.exe", "helper.exe");
  EXPECT_EQ(error_of(unsigned_build).rfind("assinatura do novo executável ausente", 0), 0u)
      << error_of(unsigned_build);
  expect_untouched();

  auto untrusted = install("helper-build.exe", "helper-untrusted.exe");
  EXPECT_EQ(error_of(untrusted).rfind("assinatura do novo executável inválida: 0x800B0109", 0), 0u)
      << error_of(untrusted);
  expect_untouched();
}

// With no signature on the running build there is no holder to match, so both another holder's
// build and an unsigned one are installed.
TEST_F(SignedInstall, AnUnsignedBuildTakesAnyBuild) {
  for (const char* candidate : {"helper-other.exe", "helper.exe"}) {
    SCOPED_TRACE(candidate);
    auto installed = install("helper.exe", candidate);
    EXPECT_TRUE(installed.has_value()) << installed.error();
    EXPECT_EQ(test::read_text(exe_), candidate_bytes_);
  }
}
#endif

}  // namespace
}  // namespace olvio
