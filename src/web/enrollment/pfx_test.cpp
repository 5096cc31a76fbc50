// test-labels: unit interop
// Administrator credential files as openssl reads them, and how they are
// put on disk.
#include "web/enrollment/pfx.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>

#include "testing/testing.h"
#include "web/enrollment/admin_records.h"
#include "web/enrollment/test_support.h"

namespace grelk::web {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using grelk::testing::read_bytes;
using grelk::testing::run;
using grelk::testing::TempDir;
using grelk::testing::write_file;

// The same password is used to write each file and to open it with openssl's -passin.
constexpr const char* kPassword = "correct horse";

class CredentialFile : public ::testing::Test {
 protected:
  // The members are built in declaration order, so root_ exists before issuing_ is signed by it,
  // and issuing_ before admin_. chain_ lists the issuing CA first, as create_pfx expects.
  CredentialFile()
      : root_(test::make_ca("root", "Root", core::AlgorithmId::EcdsaP384)),
        issuing_(test::make_ca("issuing", "Issuing", core::AlgorithmId::EcdsaP256, &root_)),
        admin_(test::make_ca("admin", "Ops Person", core::AlgorithmId::EcdsaP256, &issuing_)),
        key_(grelk::testing::test_key(core::AlgorithmId::EcdsaP256).private_key_der().value()),
        chain_{issuing_.certificate.der(), root_.certificate.der()} {}

  Result<void, EnrollmentError> create(const std::filesystem::path& path, const PfxOptions& options) {
    return create_pfx(path, admin_.certificate.der(), key_, chain_, kPassword, options);
  }

  // openssl's account of the file: the attributes and subject of every certificate, in file order.
  std::string info(const std::filesystem::path& path) {
    // The -nokeys option lists only the certificates and their bag attributes; the password is
    // still needed to decrypt them.
    auto opened = run({"openssl", "pkcs12", "-info", "-nokeys", "-in", path.string(), "-passin",
                       std::string("pass:") + kPassword});
    EXPECT_EQ(opened.status, 0) << opened.err;
    return opened.out;
  }

  std::vector<std::string> subjects(const std::string& info_text) {
    std::vector<std::string> found;
    // Captures the CN of each subject line in order. With the chain included that is the entity
    // first, then issuing, then root.
    std::regex line("subject=[^\n]*CN = ([^,\n]*)");
    for (auto it = std::sregex_iterator(info_text.begin(), info_text.end(), line); it != std::sregex_iterator(); ++it) {
      found.push_back((*it)[1]);
    }
    return found;
  }

  TempDir dir_;
  test::TestCa root_;
  test::TestCa issuing_;
  test::TestCa admin_;
  SecretBytes key_;
  std::vector<Bytes> chain_;
};

TEST_F(CredentialFile, HoldsTheNamedEntryItsChainAndTheFingerprintAsLocalKeyId) {
  const auto path = dir_ / "ops-admin.pfx";
  ASSERT_TRUE(create(path, {"Ops Person - GRELK Admin", true}));
  const std::string text = info(path);
  EXPECT_EQ(subjects(text), (std::vector<std::string>{"Ops Person", "Issuing", "Root"}));
  EXPECT_THAT(text, HasSubstr("friendlyName: Ops Person - GRELK Admin"));
  std::smatch key_id;
  // openssl prints the key id as upper-case hex pairs separated by spaces. Removing the spaces and
  // lowering the case should give exactly compute_cert_fingerprint's text.
  ASSERT_TRUE(std::regex_search(text, key_id, std::regex("localKeyID: ([0-9A-F ]+)")));
  std::string digits = std::regex_replace(std::string(key_id[1]), std::regex(" "), "");
  std::transform(digits.begin(), digits.end(), digits.begin(), [](unsigned char c) { return std::tolower(c); });
  EXPECT_EQ(digits, compute_cert_fingerprint(admin_.certificate.der()));

  const auto alone = dir_ / "alone.pfx";
  // Without a friendly name the entry is called "certificate", and without the chain only the
  // administrator's certificate is stored.
  ASSERT_TRUE(create(alone, {std::nullopt, false}));
  const std::string alone_text = info(alone);
  EXPECT_EQ(subjects(alone_text), (std::vector<std::string>{"Ops Person"}));
  EXPECT_THAT(alone_text, HasSubstr("friendlyName: certificate"));
}

TEST_F(CredentialFile, ReplacesAFileWholeAndOwnerOnlyButNeverWritesThroughALink) {
  const auto path = dir_ / "ops-admin.pfx";
  // A large, world-readable file is already at the path. It must be replaced whole, ending at mode
  // 0600, and must still open with the password.
  write_file(path, std::string(100000, 'x'));
  ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
  ASSERT_TRUE(create(path, {std::nullopt, true}));
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const Bytes first = read_bytes(path);
  info(path);

  // Fresh salts and IV every time; both open with the password.
  ASSERT_TRUE(create(path, {std::nullopt, true}));
  // The same inputs give different bytes the second time because salts and IV are fresh. Both
  // versions still decrypt.
  EXPECT_NE(read_bytes(path), first);
  info(path);

  const auto target = dir_ / "elsewhere";
  write_file(target, "keep me");
  const auto link = dir_ / "link-admin.pfx";
  std::filesystem::create_symlink(target, link);
  // A link at the path is refused by name, and its target keeps its old contents.
  auto refused = create(link, {std::nullopt, true});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "Refusing to write through symbolic link: " + link.string());
  EXPECT_EQ(grelk::testing::read_file(target), "keep me");

  const auto missing_path = dir_ / "no-such-dir" / "x-admin.pfx";
  auto missing = create(missing_path, {std::nullopt, true});
  ASSERT_FALSE(missing);
  // A missing directory is not created. The operating system's error comes back prefixed with the
  // path.
  EXPECT_EQ(missing.error().message(),
            "Failed to create sensitive file " + missing_path.string() + ": No such file or directory (os error 2)");
}

TEST_F(CredentialFile, CertificatesThatDoNotParseAreNamed) {
  const auto path = dir_ / "bad.pfx";
  // The entity bytes do not parse as a certificate, so creation fails before the chain is looked
  // at.
  auto entity = create_pfx(path, Bytes{0x30, 0x03, 0x02, 0x01, 0x01}, key_, chain_, kPassword, {std::nullopt, true});
  ASSERT_FALSE(entity);
  EXPECT_THAT(entity.error().message(), StartsWith("Failed to parse entity certificate: "));

  // The appended chain entry does not parse either. It is reported only while include_chain asks
  // for the chain.
  chain_.push_back(Bytes{0x04, 0x00});
  auto chain = create(path, {std::nullopt, true});
  ASSERT_FALSE(chain);
  EXPECT_THAT(chain.error().message(), StartsWith("Failed to parse chain certificate: "));
  // Without the chain it is not read.
  EXPECT_TRUE(create(path, {std::nullopt, false}));
}

}  // namespace
}  // namespace grelk::web
