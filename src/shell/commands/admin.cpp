#include "shell/commands/admin.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string_view>

#include "core/time/date_time.h"
#include "db/connection.h"
#include "db/store.h"
#include "shell/commands/admin_enroll.h"
#include "shell/terminal/prompt.h"
#include "shell/terminal/style.h"
#include "shell/terminal/text.h"

namespace grelk::shell {
namespace {

// Below 30 days left, the expiry is shown in red.
constexpr std::int64_t kExpiryWarningSeconds = 30 * core::kSecondsPerDay;
constexpr std::size_t kShownFingerprintDigits = 16;

// One row of `admin list`.
struct AdminInfo {
  std::string username;
  std::string display_name;
  std::optional<std::string> email;
  std::optional<std::string> cert_fingerprint;
  std::optional<core::UtcDateTime> not_after;
  std::optional<core::UtcDateTime> last_used_at;

  static Result<AdminInfo, db::ClientError> from_row(const db::Row& row) {
    AdminInfo info;
    info.username = GRELK_TRY(row.get<std::string>("username"));
    info.display_name = GRELK_TRY(row.get<std::string>("display_name"));
    info.email = GRELK_TRY(row.get<std::optional<std::string>>("email"));
    info.cert_fingerprint = GRELK_TRY(row.get<std::optional<std::string>>("cert_fingerprint"));
    info.not_after = GRELK_TRY(row.get<std::optional<core::UtcDateTime>>("not_after"));
    info.last_used_at = GRELK_TRY(row.get<std::optional<core::UtcDateTime>>("last_used_at"));
    return info;
  }
};

// A user found by name.
struct AdminUser {
  std::int64_t id = 0;
  std::string display_name;
  std::optional<std::string> email;
};

std::string check_mark() { return styled("✓", Style::plain_colour(Colour::Green)); }

GeneralError admin_not_found(const std::string& username) {
  return GeneralError("Admin '" + username + "' not found");
}

// The first user of that name that `sql` selects (id and display_name, and
// email when `with_email`), or nothing.
Result<std::optional<AdminUser>, GeneralError> first_user(db::Connection& connection, std::string_view sql,
                                                         const std::string& username, bool with_email) {
  auto row = GRELK_TRY(passed_on(connection.query_optional(sql, db::Params().text(username))));
  if (!row) return std::optional<AdminUser>();
  AdminUser user;
  user.id = GRELK_TRY(passed_on(row->get<std::int64_t>("id")));
  user.display_name = GRELK_TRY(passed_on(row->get<std::string>("display_name")));
  if (with_email) user.email = GRELK_TRY(passed_on(row->get<std::optional<std::string>>("email")));
  return std::optional<AdminUser>(std::move(user));
}

// The user `admin reenroll` acts on: the first active user of that name.
Result<AdminUser, GeneralError> find_user_to_reenroll(db::Connection& connection, const std::string& username) {
  auto user = GRELK_TRY(first_user(
      connection, "SELECT id, display_name, email FROM mtls_users WHERE username = $1 AND is_active = true",
      username, true));
  if (!user) return unexpected(admin_not_found(username));
  return std::move(*user);
}

// The user `admin revoke` acts on: the first active user of that name; else
// one switched off while a certificate of the user's that the mirror holds
// is still unrevoked (the database refused its revocation, or a writer
// switched the user off and revoked nothing): a revoke left half done,
// which is finished. A user switched off with every such certificate
// revoked is not found.
Result<AdminUser, GeneralError> find_user_to_revoke(db::Connection& connection, const std::string& username) {
  auto user = GRELK_TRY(first_user(
      connection, "SELECT id, display_name FROM mtls_users WHERE username = $1 AND is_active = true", username,
      false));
  if (!user) {
    user = GRELK_TRY(first_user(
        connection,
        "SELECT u.id, u.display_name FROM mtls_users u WHERE u.username = $1 AND u.is_active = false AND EXISTS "
        "(SELECT 1 FROM mtls_user_cert_mappings m JOIN certificates c ON c.serial = m.serial_number "
        "WHERE m.user_id = u.id AND c.revoked = false) ORDER BY u.id",
        username, false));
  }
  if (!user) return unexpected(admin_not_found(username));
  return std::move(*user);
}

// Revokes the certificates of a revoked administrator in the CA mirror,
// inside the revoke's transaction, so that a relying party checking
// revocation refuses them too. One already revoked (by anyone, even at this
// moment) is passed over, and so is a serial the mirror does not hold: a
// revocation is recorded only by the writer that marks its certificate
// revoked. Each runs in a nested transaction: one the database refuses is
// left out alone, with a warning, and a later revoke of the user finishes
// it. False when any was refused.
bool revoke_admin_certificates(db::Connection& connection, std::vector<std::string> serials) {
  std::sort(serials.begin(), serials.end());
  serials.erase(std::unique(serials.begin(), serials.end()), serials.end());
  db::PostgresStore store(connection);
  bool all_revoked = true;
  for (const std::string& serial : serials) {
    db::NewRevocation revocation;
    revocation.serial = serial;
    revocation.reason = db::DbRevocationReason::PrivilegeWithdrawn;
    revocation.revoked_by = "admin revoke";
    revocation.comment = "Administrator revoked";
    auto recorded = [&]() -> Result<void, db::DbError> {
      db::Transaction nested = GRELK_TRY(connection.begin());
      GRELK_TRY(store.revoke_certificate(nested, revocation));
      GRELK_TRY_VOID(nested.commit());
      return {};
    }();
    if (!recorded) {
      print_warning_line("Warning: Failed to revoke certificate " + escape_controls(serial) + ": " +
                         escape_controls(recorded.error().message()));
      all_revoked = false;
    }
  }
  return all_revoked;
}

void print_admin(const AdminInfo& admin, core::UtcDateTime now) {
  print_line("  " + styled(escape_controls(admin.username), Style::bold_colour(Colour::Cyan)) + " (" +
             escape_controls(admin.display_name) + ")");
  if (admin.email) print_line("    Email: " + escape_controls(*admin.email));
  if (admin.cert_fingerprint) {
    const std::string fingerprint = escape_controls(*admin.cert_fingerprint);
    print_line(fingerprint.size() < kShownFingerprintDigits
                   ? "    Cert: " + fingerprint
                   : "    Cert: " + fingerprint.substr(0, kShownFingerprintDigits) + "...");
  }
  if (admin.not_after) {
    const std::int64_t seconds_left = admin.not_after->seconds - now.seconds;
    // Whole days, truncated toward zero: negative once expired.
    const std::string days = std::to_string(seconds_left / core::kSecondsPerDay) + " days";
    const Colour colour = seconds_left >= kExpiryWarningSeconds ? Colour::Green : Colour::Red;
    print_line("    Expires: " + display_date(*admin.not_after) + " (" + styled(days, Style::plain_colour(colour)) + ")");
  }
  if (admin.last_used_at) print_line("    Last login: " + date_minute_text(*admin.last_used_at));
  print_line();
}

}  // namespace

HandlerResult handle_admin(db::Connection& connection, const AdminCommand& command) {
  switch (command.kind) {
    case AdminCommand::Kind::Enroll:
      if (command.non_interactive) {
        return admin_enroll_non_interactive(connection, command.force, command.username, command.display_name,
                                            command.email);
      }
      return admin_enroll(connection, command.force);
    case AdminCommand::Kind::List:
      return list_admins(connection);
    case AdminCommand::Kind::Revoke:
      return revoke_admin(connection, command.username);
    case AdminCommand::Kind::Reenroll:
      return reenroll_admin(connection, command.username);
  }
  return {};
}

HandlerResult list_admins(db::Connection& connection) {
  const db::Rows rows = GRELK_TRY(passed_on(connection.query(
      "SELECT u.username, u.display_name, u.email, c.cert_fingerprint, c.not_after, c.last_used_at "
      "FROM mtls_users u JOIN mtls_user_roles r ON u.id = r.user_id "
      "LEFT JOIN mtls_user_cert_mappings c ON u.id = c.user_id AND c.is_active = true "
      "WHERE r.role_name = 'ca_owner' AND u.is_active = true ORDER BY u.username")));
  // Every row is read before anything is printed.
  std::vector<AdminInfo> admins;
  for (const db::Row& row : rows) admins.push_back(GRELK_TRY(passed_on(AdminInfo::from_row(row))));

  print_line();
  print_styled_line("═══ GRELK Administrators ═══", kBoldStyle);
  print_line();
  if (admins.empty()) {
    print_line("  No administrators found.");
    print_line();
    print_line("  Run: grelk-shell admin enroll");
    return {};
  }
  const core::UtcDateTime now = core::UtcDateTime::now();
  for (const AdminInfo& admin : admins) print_admin(admin, now);
  return {};
}

HandlerResult revoke_admin(db::Connection& connection, const std::string& username) {
  const AdminUser user = GRELK_TRY(find_user_to_revoke(connection, username));
  const Prompter prompter(PromptTheme::Colour);
  const bool confirmed = GRELK_TRY(passed_on(prompter.confirm(
      "Revoke certificate for " + username + " (" + user.display_name + ")? This cannot be undone.", false)));
  if (!confirmed) {
    print_line("Cancelled.");
    return {};
  }
  // One transaction for the user, the mappings and the revocations with
  // their audit rows: a revoke interrupted at any point leaves either none
  // of them or all.
  bool all_revoked = true;
  {
    db::Transaction transaction = GRELK_TRY(passed_on(connection.begin()));
    const db::Params id = db::Params().int8(user.id);
    const db::Rows mappings = GRELK_TRY(passed_on(transaction.query(
        "UPDATE mtls_user_cert_mappings SET is_active = false WHERE user_id = $1 RETURNING serial_number", id)));
    std::vector<std::string> serials;
    for (const db::Row& row : mappings) serials.push_back(GRELK_TRY(passed_on(row.get<std::string>("serial_number"))));
    GRELK_TRY(passed_on(transaction.execute("UPDATE mtls_users SET is_active = false WHERE id = $1", id)));
    all_revoked = revoke_admin_certificates(connection, serials);
    GRELK_TRY(passed_on(transaction.commit()));
  }
  print_line();
  print_line(check_mark() + " Admin '" + escape_controls(username) + "' has been revoked.");
  print_line();
  if (!all_revoked) {
    return unexpected(GeneralError("Not every certificate of admin '" + username + "' could be revoked"));
  }
  return {};
}

HandlerResult reenroll_admin(db::Connection& connection, const std::string& username) {
  const AdminUser user = GRELK_TRY(find_user_to_reenroll(connection, username));
  print_line();
  print_line(styled("→", Style::plain_colour(Colour::Cyan)) + " Re-enrolling admin: " + escape_controls(username) +
             " (" + escape_controls(user.display_name) + ")");
  print_line();
  print_line("This will:");
  print_line("  1. Generate a new key pair and certificate");
  print_line("  2. Mark the old certificate as inactive");
  print_line("  3. Create a new PFX file");
  print_line();
  const Prompter prompter(PromptTheme::Colour);
  if (!GRELK_TRY(passed_on(prompter.confirm("Proceed with re-enrollment?", true)))) {
    print_line("Cancelled.");
    return {};
  }
  // The CA is settled first: without one (or when the choice is abandoned)
  // the administrator keeps a working certificate.
  GRELK_TRY(select_issuing_ca(connection, prompter));
  GRELK_TRY(passed_on(connection.execute("UPDATE mtls_user_cert_mappings SET is_active = false WHERE user_id = $1",
                                         db::Params().int8(user.id))));
  print_line();
  print_line(check_mark() + " Old certificates have been deactivated.");
  print_line();
  print_line("To complete re-enrollment with a new certificate:");
  print_line("  grelk-shell admin enroll --force");
  print_line();
  print_line("Note: Use the same username '" + escape_controls(username) + "' and email '" +
             escape_controls(user.email.value_or("(none)")) + "'");
  print_line();
  return {};
}

}  // namespace grelk::shell
