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

// A private key's PEM around the marker, after `filler`.
SecretString key_pem(std::string_view filler, const SecretString& marker) {
  SecretString pem("-----BEGIN PRIVATE KEY-----\n");
  pem.append(filler).append(marker).append("\n-----END PRIVATE KEY-----\n");
  return pem;
}

// The text of a state whose CA and certificate keys hold the marker, among
// enough certificates that the parsers' buffers grow. Every text that holds
// the marker is wiped when released.
SecretString state_text(const SecretString& marker) {
  PersistedState state;
  StoredCa ca;
  ca.id = "root";
  ca.common_name = "Root";
  ca.created_at = parse_rfc3339("2024-01-02T03:04:05Z").value();
  ca.expires_at = parse_rfc3339("2034-01-02T03:04:05Z").value();
  ca.certificate_pem = "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n";
  ca.private_key_pem = key_pem("", marker);
  state.cas["root"] = ca;
  for (int i = 0; i < 200; ++i) {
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

}  // namespace
}  // namespace grelk::shell
