/*
 * Turns the common layer's file results into command errors and wraps its writes, the opening of
 * the state directory and the creation of record directories. A common::Error with an OS cause
 * generally becomes an I/O error and one without becomes a Security refusal. A Secret file's
 * failure is always Security, through sensitive_file_error. make_state_directory opens the state
 * directory before making the entry, and make_record_directory limits the retries when a name is
 * taken.
 */
#include "shell/commands/output_files.h"

#include "common/state_entries.h"

namespace grelk::shell {
namespace {

// Taken names passed over before giving up: a crash leaves at most one
// behind, so a long run of them was made on purpose.
constexpr int kMaxTakenNames = 100;

}  // namespace

// Io requires both the Io kind and a cause; an Io error without a cause is treated as a refusal.
CommandError file_error(common::Error error) {
  if (error.kind() == common::Error::Kind::Io && error.cause()) return CommandError::io(*error.cause());
  return CommandError::security(std::move(error));
}

namespace {

IoError public_file_error(const std::filesystem::path& path, const IoError& cause) {
  return IoError::writing(path.string(), cause);
}

}  // namespace

// Secret mode is checked first, so even an OS failure on a key file is reported as Security,
// naming the path.
CommandError written_file_error(const std::filesystem::path& path, common::FileMode mode, common::Error error) {
  if (mode == common::FileMode::Secret) {
    return CommandError::security(common::sensitive_file_error(path, std::move(error)));
  }
  // For public files, any cause counts as I/O whatever the error's kind, unlike file_error.
  if (error.cause()) return CommandError::io(public_file_error(path, *error.cause()));
  return CommandError::security(std::move(error));
}

CommandResult write_record_file(common::FreshDirectory& directory, std::string_view name, std::string_view text,
                                common::FileMode mode) {
  if (auto written = directory.write_file(name, as_bytes(text), mode); !written) {
    return unexpected(written_file_error(directory.file_path(name), mode, std::move(written).error()));
  }
  return {};
}

// Returns IoError rather than CommandError. A failure without an OS cause keeps only its text, as
// IoError::other.
Result<void, IoError> write_public_file(const std::filesystem::path& path, std::string_view text) {
  auto written = common::replace_file(path, as_bytes(text), common::FileMode::Public);
  if (!written) {
    const common::Error& error = written.error();
    if (error.cause()) return unexpected(public_file_error(path, *error.cause()));
    return unexpected(IoError::other(error.text()));
  }
  return {};
}

CommandResult check_state_entry(const std::filesystem::path& state_dir, std::string_view name,
                                common::EntryUse use) {
  if (auto checked = common::check_state_entry(state_dir, name, use); !checked) {
    return unexpected(file_error(std::move(checked).error()));
  }
  return {};
}

Result<common::StateDirectory, CommandError> open_state_directory(const std::filesystem::path& state_dir) {
  auto opened = common::StateDirectory::open(state_dir);
  if (!opened) return unexpected(file_error(std::move(opened).error()));
  return std::move(opened).value();
}

Result<common::StateDirectory, CommandError> make_state_directory(const std::filesystem::path& state_dir,
                                                                  std::string_view name) {
  // A failure to open the root is returned before anything is made.
  const common::StateDirectory root = GRELK_TRY(open_state_directory(state_dir));
  auto made = root.make(name);
  if (!made) return unexpected(file_error(std::move(made).error()));
  return std::move(made).value();
}

CommandResult write_key_file(const std::filesystem::path& path, std::string_view pem) {
  auto written = common::replace_file(path, as_bytes(pem), common::FileMode::Secret);
  if (!written) return unexpected(written_file_error(path, common::FileMode::Secret, std::move(written).error()));
  return {};
}

// The callback runs once for each taken name and returns nullopt to stop the attempts, either past
// the limit or when next_name fails.
Result<common::FreshDirectory, CommandError> make_record_directory(
    const common::StateDirectory& parent, std::string name,
    const std::function<Result<std::string, CommandError>()>& next_name) {
  // The callback cannot return a CommandError, so a next_name failure is kept here. It is checked
  // before the directory result and takes precedence over the file error that stopping produces.
  std::optional<CommandError> next_failed;
  int taken = 0;
  auto directory = common::FreshDirectory::create(
      parent, std::move(name), [&](const std::string&) -> std::optional<std::string> {
        // taken is incremented before the comparison, so names are asked for on calls 1 through
        // 100 and the 101st call stops.
        if (++taken > kMaxTakenNames) return std::nullopt;
        auto next = next_name();
        if (!next) {
          next_failed = std::move(next).error();
          return std::nullopt;
        }
        return std::move(next).value();
      });
  if (next_failed) return unexpected(std::move(*next_failed));
  if (!directory) return unexpected(file_error(std::move(directory).error()));
  return std::move(directory).value();
}

}  // namespace grelk::shell
