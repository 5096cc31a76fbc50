// A backup of a real shell state directory, restored into an empty
// directory, must load as the same state: the backup selection has to cover
// state.json and every CA's files.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "common/backup.h"
#include "common/security.h"
#include "shell/state/shell_state.h"
#include "testing/testing.h"

namespace grelk::shell {
namespace {

namespace fs = std::filesystem;
using common::create_backup;
using common::restore_backup;
using common::write_sensitive_file;
using grelk::testing::read_file;
using grelk::testing::TempDir;

core::UtcDateTime at(std::int64_t seconds) { return {seconds, 0}; }

StoredCa ca(const std::string& id, CaType type, std::optional<std::string> parent) {
  StoredCa c;
  c.id = id;
  c.common_name = id + " CA";
  c.ca_type = type;
  c.algorithm = core::AlgorithmId::EcdsaP256;
  c.created_at = at(1'800'000'000);
  c.expires_at = at(2'100'000'000);
  c.parent_id = std::move(parent);
  c.certificate_pem = "-----BEGIN CERTIFICATE-----\n" + id + "\n-----END CERTIFICATE-----\n";
  c.private_key_pem = SecretString("-----BEGIN PRIVATE KEY-----\n" + id + "\n-----END PRIVATE KEY-----\n");
  return c;
}

void write_ca_files(const fs::path& state_dir, const StoredCa& c) {
  fs::create_directories(state_dir / c.id);
  grelk::testing::write_file(state_dir / c.id / "ca.crt", *c.certificate_pem);
  ASSERT_TRUE(write_sensitive_file(state_dir / c.id / "ca.key",
                                   as_bytes(std::string_view(c.private_key_pem->data(), c.private_key_pem->size()))));
}

TEST(BackupOfState, TwoCasAndTheirCertificatesComeBackAsTheSameState) {
  TempDir dir;
  const fs::path src = dir / "state";
  {
    auto state = ShellState::load(src);
    ASSERT_TRUE(state) << state.error().debug();
    const auto root = ca("root-3f9a1c2e", CaType::Root, std::nullopt);
    const auto issuing = ca("intermediate-0b4d77a1", CaType::Intermediate, root.id);
    for (const auto* c : {&root, &issuing}) {
      ASSERT_TRUE(state->add_ca(c->clone()));
      write_ca_files(src, *c);
    }
    for (const auto* issuer : {&root, &issuing}) {
      auto serial = state->next_serial(issuer->id);
      ASSERT_TRUE(serial);
      StoredCertificate cert;
      cert.serial = *serial + "-" + issuer->id;
      cert.subject_cn = "leaf of " + issuer->id;
      cert.subject_dn = "CN=" + cert.subject_cn;
      cert.issuer_id = issuer->id;
      cert.profile = "tls-server";
      cert.not_before = at(1'800'000'000);
      cert.not_after = at(1'830'000'000);
      cert.created_at = at(1'800'000'001);
      cert.certificate_pem = "leaf pem";
      cert.private_key_pem = SecretString("leaf key");
      ASSERT_TRUE(state->add_certificate(cert.clone()));
      const fs::path cert_dir = src / "certs" / cert.serial;
      fs::create_directories(cert_dir);
      grelk::testing::write_file(cert_dir / "cert.crt", "leaf pem");
      ASSERT_TRUE(write_sensitive_file(cert_dir / "cert.key", as_bytes("leaf key")));
    }
    ASSERT_TRUE(state->revoke_certificate("001-root-3f9a1c2e", "keyCompromise"));
    StoredCrl crl{root.id, 2, at(1'800'000'100), at(1'800'604'900), 1, "crl pem"};
    ASSERT_TRUE(state->store_crl(root.id, crl));
    fs::create_directories(src / "crls" / root.id);
    grelk::testing::write_file(src / "crls" / root.id / "crl-2.der", "der");
    grelk::testing::write_file(src / "audit.log", "{\"sequence\":1}\n");
  }
  auto original = ShellState::load(src);
  ASSERT_TRUE(original);

  auto backup = create_backup(src, src / "backups", common::BackupType::Full, true, "pass");
  ASSERT_TRUE(backup) << backup.error().debug();
  const fs::path restored_dir = dir / "restored";
  auto manifest = restore_backup(*backup, restored_dir, "pass");
  ASSERT_TRUE(manifest) << manifest.error().debug();
  EXPECT_FALSE(manifest->files.contains("state.lock"));
  EXPECT_FALSE(fs::exists(restored_dir / "backups"));

  auto restored = ShellState::load(restored_dir);
  ASSERT_TRUE(restored) << restored.error().debug();
  EXPECT_EQ(restored->cas(), original->cas());
  EXPECT_EQ(restored->certificates(), original->certificates());
  EXPECT_EQ(restored->crls(), original->crls());
  ASSERT_EQ(restored->cas().size(), 2u);
  ASSERT_EQ(restored->certificates().size(), 2u);

  for (const auto* rel : {"root-3f9a1c2e/ca.key", "intermediate-0b4d77a1/ca.key", "certs/001-root-3f9a1c2e/cert.key"}) {
    EXPECT_EQ(read_file(restored_dir / rel), read_file(src / rel)) << rel;
    struct stat st {};
    ASSERT_EQ(::stat((restored_dir / rel).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << rel;
  }
  EXPECT_EQ(read_file(restored_dir / "crls/root-3f9a1c2e/crl-2.der"), "der");
  EXPECT_EQ(read_file(restored_dir / "audit.log"), "{\"sequence\":1}\n");
}

}  // namespace
}  // namespace grelk::shell
