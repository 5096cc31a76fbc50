// Loading state.json must give back no heap block that holds key text,
// whichever reading takes the text: the on-demand pass for the writer's own
// form, the full reading for any other (an unknown member), and the
// position-finding pass for a text that does not parse. While a watch runs,
// every block freed, by C++ or C, is searched for a marker in a key. Nor
// may a save that fails give one back.
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "shell/state/rfc3339.h"
#include "shell/state/shell_state.h"
#include "shell/state/state_json.h"
#include "testing/freed_blocks.h"
#include "testing/testing.h"

namespace grelk::shell {
namespace {

using grelk::testing::FreedBlocks;
using grelk::testing::make_marker;
using grelk::testing::TempDir;

// A private key's PEM around the marker, after `filler`.
SecretString key_pem(std::string_view filler, const SecretString& marker) {
  SecretString pem("-----BEGIN PRIVATE KEY-----\n");
  pem.append(filler).append(marker).append("\n-----END PRIVATE KEY-----\n");
  return pem;
}

// The text of a state whose CA and certificate keys hold the marker, among
// enough certificates that the parsers' buffers grow. Every text that holds
// the marker is wiped when released.
SecretString state_text(const SecretString& marker, int certificates = 200) {
  PersistedState state;
  StoredCa ca;
  ca.id = "root";
  ca.common_name = "Root";
  ca.created_at = parse_rfc3339("2024-01-02T03:04:05Z").value();
  ca.expires_at = parse_rfc3339("2034-01-02T03:04:05Z").value();
  ca.certificate_pem = "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n";
  ca.private_key_pem = key_pem("", marker);
  state.cas["root"] = ca;
  for (int i = 0; i < certificates; ++i) {
    StoredCertificate cert;
    cert.serial = std::to_string(1000 + i);
    cert.subject_cn = cert.subject_dn = "leaf " + cert.serial;
    cert.issuer_id = "root";
    cert.profile = "tls-server";
    cert.not_before = cert.not_after = cert.created_at = ca.created_at;
    cert.private_key_pem = key_pem(std::string(i * 5, 'Q'), marker);
    state.certificates[cert.serial] = cert;
  }
  SecretString text;
  auto written = write_state_json(state, [&](std::string_view piece) -> Result<void, IoError> {
    text.append(piece);
    return {};
  });
  EXPECT_TRUE(written) << written.error().message();
  return text;
}

TEST(SecretMemory, LoadingTheStateLeavesNoKeyBehind) {
  const SecretString marker = make_marker();
  const SecretString writer_form = state_text(marker);
  const std::string_view closing = "\n}";
  ASSERT_TRUE(writer_form.ends_with(closing));
  const std::string_view body = std::string_view(writer_form).substr(0, writer_form.size() - closing.size());
  auto with = [&](std::string_view member) {
    SecretString text(body);
    text.append(member).append(closing);
    return text;
  };
  struct Case {
    const char* name;
    SecretString text;
    bool loads;
  } cases[] = {
      {"the writer's form", writer_form, true},
      {"an unknown member", with(",\n  \"other\": 1"), true},
      {"a member repeated", with(",\n  \"cas\": {}"), false},
      {"a syntax error at the end", with(",\n  \"other\": [1,}"), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    grelk::testing::write_file(dir / "state.json", c.text);
    FreedBlocks freed(marker);
    {
      auto loaded = ShellState::load(dir.path(), StateOptions{dir / "no-lock-marker"});
      ASSERT_EQ(loaded.has_value(), c.loads) << (loaded ? "" : loaded.error().message());
      if (loaded) {
        EXPECT_NE(loaded->cas().at("root").private_key_pem->find(marker), std::string::npos);
      }
      auto full = parse_state_json_in_full(c.text);
      EXPECT_EQ(full.has_value(), c.loads);
    }
    EXPECT_EQ(freed.holding_marker(), 0);
  }
}

// From here on this process cannot make a hard link, as on a file system
// without them: the save falls back to copying state.json to its backup.
bool refuse_hard_links() {
  sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_linkat, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EPERM),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  sock_fprog program{static_cast<unsigned short>(std::size(filter)), filter};
  return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 && ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}

// The copy of state.json to its backup stops at a full disk, its buffer
// holding the keys it had read: the buffer is wiped as it is freed. The
// state read is the small one the writer made, padded at its end beyond
// the room left, so that the new text fits and the copy does not.
TEST(SecretMemory, ABackupCopyThatFailsLeavesNoKeyBehind) {
  const SecretString marker = make_marker();
  const SecretString written = state_text(marker, 1);
  const std::string_view closing = "\n}";
  SecretString padded(std::string_view(written).substr(0, written.size() - closing.size()));
  padded.append(std::string(96 * 1024, ' ')).append(closing);
  TempDir dir;
  const auto failure = grelk::testing::in_small_tmpfs(dir.path(), "128k", [&]() -> std::string {
    grelk::testing::write_file(dir / "state.json", padded);
    if (!refuse_hard_links()) return "no seccomp filter";
    FreedBlocks freed(marker);
    {
      auto loaded = ShellState::load(dir.path(), StateOptions{dir / "no-lock-marker"});
      if (!loaded) return "load: " + loaded.error().message();
      auto saved = loaded->update_serial_counter("root", 1);
      if (saved) return "saved with the backup copy on a full disk";
      if (saved.error().message().find("No space left on device") == std::string::npos) {
        return "another failure: " + saved.error().message();
      }
    }
    if (freed.holding_marker() != 0) return std::to_string(freed.holding_marker()) + " freed blocks held the key";
    return "";
  });
  if (!failure) GTEST_SKIP() << "no mount namespaces here";
  EXPECT_EQ(*failure, "");
}

}  // namespace
}  // namespace grelk::shell
