#include "shell/state/revocation_audit.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "common/state_entries.h"
#include "core/audit/audit_logger.h"

namespace grelk::shell {

std::string RevocationAudit::actor() const { return admin_cn + " (" + admin_level + ")"; }

std::string RevocationAudit::details() const {
  const nlohmann::json details = {
      {"reason", reason},
      {"admin_cn", admin_cn},
      {"admin_serial", admin_serial},
      {"admin_level", admin_level},
      {"admin_expires", admin_expires},
  };
  return details.dump();
}

Result<AuditAppend, AuditFailure> append_revocation_audit(const std::filesystem::path& state_dir,
                                                          const RevocationAudit& audit,
                                                          const std::optional<EarlierEntry>& unless) {
  // Opened as checked: an audit.log swapped in by someone else since the
  // check before the revocation is refused too. The search and the append
  // both go to the file opened here, measured as it is then.
  auto opened = [&]() -> Result<common::UniqueFd, common::Error> {
    const common::StateDirectory root = GRELK_TRY(common::StateDirectory::open(state_dir));
    return root.open_or_create(common::kAuditLogEntry, O_RDWR | O_APPEND, 0644);
  }();
  if (!opened) return unexpected(AuditFailure{"Failed to open audit log: " + opened.error().message()});
  auto logger = core::AuditLogger::open_descriptor(opened->release(), state_dir / common::kAuditLogEntry);
  if (!logger) return unexpected(AuditFailure{"Failed to open audit log: " + logger.error().message()});
  const std::string details = audit.details();
  AuditAppend done;
  if (unless) {
    auto search = logger->find_entry_since(unless->offset, core::AuditAction::Kind::CertificateRevoked, audit.serial,
                                           unless->revoked_at);
    if (!search) return unexpected(AuditFailure{"Failed to open audit log: " + search.error().message()});
    if (search->shorter) done.shorter_log = search->size;
    if (search->found) {
      done.appended = false;
      return done;
    }
  }
  auto entry = logger->log(core::AuditAction::Kind::CertificateRevoked, audit.actor(), audit.serial, details);
  if (!entry) return unexpected(AuditFailure{"Failed to write audit log: " + entry.error().message()});
  return done;
}

std::int64_t audit_log_size(const std::filesystem::path& state_dir) {
  auto root = common::StateDirectory::open(state_dir);
  if (!root) return 0;
  auto log = root->open_entry(common::kAuditLogEntry, O_PATH);
  // A directory's size (or a device's) is none the log had: the recovery
  // would take a log that is a file again for another one.
  if (!log || !S_ISREG(log->st.st_mode)) return 0;
  return static_cast<std::int64_t>(log->st.st_size);
}

}  // namespace grelk::shell
