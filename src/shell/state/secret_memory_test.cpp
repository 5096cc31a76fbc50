// Loading state.json must give back no heap block that holds key text,
// whichever reading takes the text: the on-demand pass for the writer's own
// form, the full reading for any other (an unknown member), and the
// position-finding pass for a text that does not parse. While a watch runs,
// every block freed, by C++ or C, is searched for a marker in a key.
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

// The text of a state whose CA and certificate keys hold the marker, among
// enough certificates that the parsers' buffers grow.
std::string state_text(const std::string& marker) {
  PersistedState state;
  StoredCa ca;
  ca.id = "root";
  ca.common_name = "Root";
  ca.created_at = parse_rfc3339("2024-01-02T03:04:05Z").value();
  ca.expires_at = parse_rfc3339("2034-01-02T03:04:05Z").value();
  ca.certificate_pem = "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n";
  ca.private_key_pem = SecretString("-----BEGIN PRIVATE KEY-----\n" + marker + "\n-----END PRIVATE KEY-----\n");
  state.cas["root"] = ca;
  for (int i = 0; i < 200; ++i) {
    StoredCertificate cert;
    cert.serial = std::to_string(1000 + i);
    cert.subject_cn = cert.subject_dn = "leaf " + cert.serial;
    cert.issuer_id = "root";
    cert.profile = "tls-server";
    cert.not_before = cert.not_after = cert.created_at = ca.created_at;
    cert.private_key_pem = SecretString("-----BEGIN PRIVATE KEY-----\n" + std::string(i * 5, 'Q') + marker +
                                        "\n-----END PRIVATE KEY-----\n");
    state.certificates[cert.serial] = cert;
  }
  return render_state_json(state).value();
}

TEST(SecretMemory, LoadingTheStateLeavesNoKeyBehind) {
  const std::string marker = make_marker();
  const std::string writer_form = state_text(marker);
  const std::string closing = "\n}";
  ASSERT_TRUE(writer_form.ends_with(closing));
  const std::string body = writer_form.substr(0, writer_form.size() - closing.size());
  struct Case {
    const char* name;
    std::string text;
    bool loads;
  } cases[] = {
      {"the writer's form", writer_form, true},
      {"an unknown member", body + ",\n  \"other\": 1" + closing, true},
      {"a member repeated", body + ",\n  \"cas\": {}" + closing, false},
      {"a syntax error at the end", body + ",\n  \"other\": [1,}" + closing, false},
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

}  // namespace
}  // namespace grelk::shell
