// CA ids and shell serials name directories below the state directory: a
// state.json edited so that one climbs out of it, or is absolute, is refused
// at start-up before any command runs (so `security harden` changes nothing
// outside), while every state the shell's own commands write loads again.

#include <gtest/gtest.h>

#include <regex>

#include "shell/state/state_json.h"
#include "support.h"

namespace grelk::e2e {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

TEST(RecordNames, AStateNamingAnEntryOutsideIsRefusedAtStartUpAndNoneTheShellWroteIs) {
  TempDir dir;
  const fs::path outside = dir / "outside";
  fs::create_directories(outside);
  testing::write_file(outside / "ca.key", "not the shell's");
  fs::permissions(outside / "ca.key", fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                                          fs::perms::others_read);

  shell::StoredCertificate certificate;
  certificate.serial = "../outside";
  certificate.subject_cn = "host.example";
  certificate.issuer_id = "root";
  struct Case {
    std::string what;
    shell::PersistedState state;
    std::string message;
  } cases[] = {
      {"a CA id that climbs out", {}, R"(CA \"../outside\": id \"../outside\" is not one plain directory name)"},
      {"an absolute CA id", {}, "CA \\\"root\\\": id \\\"" + outside.string() + "\\\" is not one plain directory name"},
      {"a serial that climbs out", {}, R"(certificate \"../outside\": serial \"../outside\" is not one plain)"},
  };
  cases[0].state.cas.emplace("../outside", make_ca("../outside", "Outside"));
  cases[1].state.cas.emplace("root", make_ca(outside.string(), "Absolute"));
  cases[2].state.cas.emplace("root", make_ca("root", "Root"));
  cases[2].state.certificates.emplace(certificate.serial, certificate);

  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path state = dir / "state";
    fs::remove_all(state);
    write_state(state, c.state);
    const std::string before = testing::read_file(state / "state.json");
    for (const char* line : {"security audit", "security harden", "cert export ../outside"}) {
      auto run = run_grelk({"-s", state.string(), "-c", line});
      EXPECT_EQ(run.status, 1) << line;
      EXPECT_TRUE(run.err.starts_with("Error: Json(Error(\"")) << run.err;
      EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
      EXPECT_EQ(run.out.find("ca.key"), std::string::npos) << run.out;
    }
    EXPECT_EQ(testing::read_file(state / "state.json"), before);
    EXPECT_EQ(fs::status(outside / "ca.key").permissions(),
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
    EXPECT_EQ(testing::read_file(outside / "ca.key"), "not the shell's");
  }

  // Every record the commands make: a root, an intermediate whose parent is
  // recorded as typed (the alias), an imported subordinate, certificates of
  // both, CRLs under the alias and the ids. Each run loads what the one
  // before it saved.
  const fs::path state = dir / "written";
  const fs::path work = dir / "work";
  fs::create_directories(work);
  const auto grelk = [&](const std::string& line) {
    auto run = run_grelk_in(work, {"-s", state.string(), "-c", line});
    EXPECT_EQ(run.status, 0) << line << "\n" << run.out << run.err;
    return run.out;
  };
  grelk("ca init -q --cn Root");
  grelk("ca init -q --type intermediate --parent ROOT --cn Issuing");
  grelk("ca generate-csr --cn Imported -o sub.csr");
  grelk("ca sign-csr root sub.csr -o sub.crt");
  std::smatch imported;
  const std::string import_out = grelk("ca import-signed --csr-key sub.key --cert sub.crt");
  ASSERT_TRUE(std::regex_search(import_out, imported, std::regex("CA ID: (\\S+)"))) << import_out;
  grelk("cert issue -q --cn host.example --ca issuing");
  grelk("cert issue -q --cn other.example --ca " + std::string(imported[1]));
  grelk("crl generate root");
  grelk("crl generate " + std::string(imported[1]));
  grelk("security audit");
  EXPECT_NE(grelk("status").find("State Directory"), std::string::npos);
  auto written = shell::parse_state_json(testing::read_file(state / "state.json"));
  ASSERT_TRUE(written) << written.error().message();
  EXPECT_EQ(written->cas.size(), 3u);
  EXPECT_EQ(written->certificates.size(), 2u);
}

}  // namespace
}  // namespace grelk::e2e
