/*
 * Checks the user-facing message and debug form of the shell's error types, and the causes they
 * expose. CaType names are tested in both directions and StateError once per factory. ShellError
 * cases sit in one table, and a single loop compares their strings. Chosen entries are then
 * checked for carrying, or not carrying, an IO, core or ceremony cause.
 */
#include <cerrno>

#include <gtest/gtest.h>

#include "shell/state/records.h"
#include "shell/state/shell_error.h"
#include "shell/state/state_error.h"

namespace grelk::shell {
namespace {

TEST(CaType, NamesAndParsing) {
  EXPECT_EQ(ca_type_name(CaType::Root), "Root");
  EXPECT_EQ(ca_type_name(CaType::Intermediate), "Intermediate");
  EXPECT_EQ(ca_type_name(CaType::Software), "Software");
  EXPECT_EQ(ca_type_from_name("Software"), CaType::Software);
  // Parsing matches names exactly, so the lower-case "root" is refused although "Root" names a CA
  // type.
  EXPECT_EQ(ca_type_from_name("root"), std::nullopt);
}

TEST(StateError, MessagesDiagnosticFormsAndCauses) {
  const StateError not_found = StateError::ca_not_found("issuing");
  EXPECT_EQ(not_found.message(), "CA not found: issuing");
  EXPECT_EQ(not_found.debug(), "CaNotFound(\"issuing\")");
  // A lookup failure wraps no IO error, so io_error is null.
  EXPECT_EQ(not_found.io_error(), nullptr);

  const StateError cert = StateError::cert_not_found("0\"1");
  EXPECT_EQ(cert.message(), "Certificate not found: 0\"1");
  // The debug form quotes the serial and escapes its embedded double quote with a backslash, while
  // the message shows it raw.
  EXPECT_EQ(cert.debug(), "CertNotFound(\"0\\\"1\")");

  const StateError invalid = StateError::invalid("Certificate already revoked");
  EXPECT_EQ(invalid.message(), "Invalid state: Certificate already revoked");
  EXPECT_EQ(invalid.debug(), "Invalid(\"Certificate already revoked\")");

  const StateError io = StateError::io(IoError(ENOENT));
  // An IO error built from an errno value shows the system text followed by the numeric code; the
  // debug form also names the kind that code maps to.
  EXPECT_EQ(io.message(), "IO error: No such file or directory (os error 2)");
  EXPECT_EQ(io.debug(), "Io(Os { code: 2, kind: NotFound, message: \"No such file or directory\" })");
  ASSERT_NE(io.io_error(), nullptr);
  EXPECT_EQ(io.io_error()->code(), ENOENT);

  const StateError json = StateError::json(JsonError("missing field `crls`", 3, 1));
  EXPECT_EQ(json.message(), "JSON error: missing field `crls` at line 3 column 1");
  EXPECT_EQ(json.debug(), "Json(Error(\"missing field `crls`\", line: 3, column: 1))");
  ASSERT_NE(json.json_error(), nullptr);
  EXPECT_EQ(json.json_error()->line(), 3u);
}

TEST(ShellError, MessagesDiagnosticFormsAndCauses) {
  struct Case {
    ShellError error;
    const char* message;
    const char* debug;
  };
  // Later assertions pick entries by index (3 session expired, 6 IO, 7 core, 8 ceremony), so
  // reordering this table breaks them.
  const Case cases[] = {
      {ShellError::auth("bad password"), "Authentication error: bad password", "Auth(\"bad password\")"},
      {ShellError::auth_locked(5), "Account locked after 5 failed attempts", "AuthLocked { attempts: 5 }"},
      {ShellError::session("s"), "Session error: s", "Session(\"s\")"},
      {ShellError::session_expired(), "Session expired", "SessionExpired"},
      {ShellError::unauthorized("u"), "Unauthorized: u", "Unauthorized(\"u\")"},
      {ShellError::permission_denied("p"), "Permission denied: p", "PermissionDenied(\"p\")"},
      {ShellError::io(IoError(EACCES)), "IO error: Permission denied (os error 13)",
       "Io(Os { code: 13, kind: PermissionDenied, message: \"Permission denied\" })"},
      {ShellError::core(core::Error::certificate_revoked()), "Core error: Certificate revoked",
       "Core(CertificateRevoked)"},
      {ShellError::ceremony(ceremony::Error::ceremony_expired()), "Ceremony error: Ceremony expired",
       "Ceremony(CeremonyExpired)"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.error.message(), c.message);
    EXPECT_EQ(c.error.debug(), c.debug);
  }
  // An error without a wrapped cause yields null from each cause accessor checked here.
  EXPECT_EQ(cases[3].error.io_cause(), nullptr);
  EXPECT_EQ(cases[3].error.core_cause(), nullptr);
  ASSERT_NE(cases[6].error.io_cause(), nullptr);
  EXPECT_EQ(cases[6].error.io_cause()->code(), EACCES);
  ASSERT_NE(cases[7].error.core_cause(), nullptr);
  ASSERT_NE(cases[8].error.ceremony_cause(), nullptr);
  EXPECT_EQ(cases[8].error.ceremony_cause()->kind(), ceremony::Error::Kind::CeremonyExpired);
}

}  // namespace
}  // namespace grelk::shell
