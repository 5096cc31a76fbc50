/*
 * Works out, from the marker file and state.json in a state directory, the recovery line the next
 * command should log, and checks a command's output against it. expected_recovery_line parses the
 * marker, loads state.json if it parses, and picks a line by the record's kind by comparing the
 * marker's fields with what the state recorded. undo_of and made_after_last decide what an undo
 * says of a directory by comparing its current device:inode with the one the marker noted after
 * the command's mkdir.
 */
#include "recovery_lines.h"

#include <sys/stat.h>

#include <optional>
#include <string_view>
#include <vector>

#include "shell/state/intent.h"
#include "shell/state/state_json.h"
#include "testing/testing.h"

namespace grelk::e2e {
namespace {

namespace fs = std::filesystem;

// The "made <device>:<inode>" after the last name `key` gave, as the
// command records it once its mkdir succeeded.
std::optional<std::string> made_after_last(const shell::IntentRecord& record, std::string_view key) {
  std::optional<std::string> made;
  // A later `key` field resets the result, so only a "made" after the last `key` counts: fields
  // serial=004, made=1:2, serial=005 give no value.
  for (const auto& field : record.fields) {
    if (field.key == key) made.reset();
    if (field.key == "made") made = field.value;
  }
  return made;
}

// What the undo of a directory the command may have made says of it.
std::string undo_of(const fs::path& path, const std::string& shown, const std::optional<std::string>& made) {
  struct stat st {};
  // lstat does not follow a symlink, so a link standing at the path is judged by its own identity.
  if (::lstat(path.c_str(), &st) != 0) return "found no " + shown;
  if (made) {
    // Same text form as the marker's "made" value, so a plain string comparison decides whether
    // this is the directory the command made.
    const std::string identity = std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
    return *made == identity ? "removed " + shown + ", its files wiped" : shown + " is not the directory it made and stays";
  }
  // With no "made" recorded, only an empty directory is expected to be removed.
  return fs::is_empty(path) ? "removed " + shown + " (empty)" : shown + " was not recorded as made and stays";
}

std::string joined_path(const std::vector<std::string_view>& names) {
  std::string path;
  for (auto name : names) path += (path.empty() ? "" : "/") + std::string(name);
  return path;
}

}  // namespace

std::string expected_recovery_line(const fs::path& state_dir) {
  const fs::path marker = state_dir / "intent.pending";
  struct stat st {};
  // No marker means no recovery line is expected, which recovery_line_fault reads as "none may
  // appear".
  if (::lstat(marker.c_str(), &st) != 0) return "";
  auto parsed = shell::parse_intent(testing::read_file(marker));
  // A marker that fails to parse and one that parses to no record get different lines.
  if (!parsed) return "Cannot finish the interrupted command";
  if (!*parsed) return "Removed the marker of a command that had not begun";
  const shell::IntentRecord& record = **parsed;
  shell::PersistedState state;
  if (fs::exists(state_dir / "state.json")) {
    auto read = shell::parse_state_json(testing::read_file(state_dir / "state.json"));
    // A missing or unparsable state.json leaves the state empty, so every case below reads as "not
    // recorded".
    if (read) state = std::move(read).value();
  }
  const std::string ca(record.last("ca").value_or(""));
  switch (record.kind) {
    case shell::IntentKind::IssueCertificate: {
      const auto serials = record.all("serial");
      if (serials.empty()) return "Removed the marker of a certificate issue that had not begun";
      const std::string serial(serials.back());
      // Counted as recorded only when the last serial is in the state and its issuer is the CA the
      // marker names.
      if (auto it = state.certificates.find(serial); it != state.certificates.end() && it->second.issuer_id == ca) {
        return "Finished the interrupted issue of certificate " + serial + ": it was recorded";
      }
      return "Undid the interrupted issue of certificate " + serial + " by CA " + ca + ": " +
             undo_of(state_dir / "certs" / serial, "certs/" + serial, made_after_last(record, "serial")) +
             "; the serial stays used";
    }
    case shell::IntentKind::CreateCa: {
      if (ca.empty()) return "Removed the marker of a CA creation that had not begun";
      if (state.cas.contains(ca)) return "Finished the interrupted creation of CA " + ca + ": it was recorded";
      return "Undid the interrupted creation of CA " + ca + ": " +
             undo_of(state_dir / ca, ca, made_after_last(record, "ca"));
    }
    case shell::IntentKind::RevokeCertificate: {
      const std::string serial(record.first("serial").value_or(""));
      const std::string what = "the interrupted revocation of certificate " + serial;
      auto it = state.certificates.find(serial);
      if (it == state.certificates.end() || !it->second.revoked ||
          it->second.revocation_reason != record.first("reason").value_or("")) {
        return "Undid " + what + ": it was not recorded";
      }
      // Only the start of the line is returned; the caller matches it as a substring.
      return "Finished " + what + ": ";
    }
    case shell::IntentKind::WriteCrl: {
      const std::string number(record.first("number").value_or(""));
      const std::string what = "the interrupted CRL " + number + " of CA " + ca;
      auto it = state.crls.find(ca);
      // The recorded CRL number is compared as decimal text with the marker's "number" field.
      if (it == state.crls.end() || std::to_string(it->second.crl_number) != number) {
        return "Undid " + what + ": it was not recorded";
      }
      if (fs::exists(state_dir / "crls" / ca / ("crl-" + number + ".der"))) return "Finished " + what + ": its copy was written";
      return "Finished " + what + ": wrote crl-" + number + ".der again";
    }
    case shell::IntentKind::ReplaceFiles:
      return "Finished the interrupted replacement of a file in " + joined_path(record.all("in"));
  }
  return "";
}

std::string recovery_line_fault(const std::string& expected, const std::string& output) {
  if (!expected.empty()) {
    return output.find(expected) == std::string::npos ? "the recovery did not log \"" + expected + "\": " + output : "";
  }
  // With no marker before the run, output containing either phrase counts as a recovery line
  // logged where none was due.
  for (const char* line : {"the interrupted", "had not begun"}) {
    if (output.find(line) != std::string::npos) return "a recovery line without a marker: " + output;
  }
  return "";
}

}  // namespace grelk::e2e
