#include "shell/commands/ceremony_approve.h"

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <string_view>

#include "ceremony/approval.h"
#include "ceremony/verifier.h"
#include "common/file_io.h"
#include "common/safe_files.h"
#include "core/algo/key_pair.h"
#include "core/cert/name.h"
#include "core/encoding/hex.h"
#include "core/encoding/pem.h"
#include "core/encoding/utf8.h"
#include "core/secret_bytes.h"
#include "shell/commands/ceremony.h"
#include "shell/commands/command_options.h"
#include "shell/commands/name_input.h"
#include "shell/commands/output_files.h"
#include "shell/terminal/prompt.h"
#include "shell/terminal/style.h"
#include "shell/terminal/text.h"

namespace grelk::shell {
namespace {

using ceremony::Approval;
using ceremony::CeremonyFile;
using ceremony::KeyId;
using ApprovalMessage = std::array<std::uint8_t, 48>;

// The key kinds an approver may use, tried in this order.
constexpr core::AlgorithmId kApproverKinds[] = {core::AlgorithmId::EcdsaP256, core::AlgorithmId::EcdsaP384,
                                                core::AlgorithmId::Rsa2048};

// The first PEM block of the key file, whatever its label: only unencrypted
// PKCS#8 contents of one of the approver kinds load.
Result<core::KeyPair, CommandError> load_signing_key(const std::string& key_path) {
  auto content = common::read_input_file(key_path);
  if (!content) return unexpected(CommandError::io(content.error()));
  const SecretBytes text(*content);
  OPENSSL_cleanse(content->data(), content->size());
  if (!utf8::is_valid(as_text(text.view()))) {
    return unexpected(CommandError::io(IoError::other("Failed to read " + key_path + ": stream did not contain valid UTF-8")));
  }

  pem::ParseResult parsed = pem::parse_first(as_text(text.view()));
  SecretBytes der;
  if (!parsed.blocks.empty()) der = SecretBytes(parsed.blocks.front().der);
  for (auto& block : parsed.blocks) OPENSSL_cleanse(block.der.data(), block.der.size());
  if (!parsed.error.empty()) return unexpected(invalid_state("Failed to parse key PEM: " + parsed.error));
  if (parsed.blocks.empty()) return unexpected(invalid_state("Failed to parse key PEM: no PEM block found"));

  std::string last_failure;
  for (core::AlgorithmId kind : kApproverKinds) {
    auto key = core::KeyPair::from_pkcs8_der(der.view(), kind);
    if (key) return std::move(key).value();
    last_failure = key.error().message();
  }
  return unexpected(invalid_state("Failed to load signing key: " + last_failure));
}

bool approved_by(const CeremonyFile& file, const KeyId& key_id) {
  for (const Approval& approval : file.approvals) {
    if (approval.key_id == key_id) return true;
  }
  return false;
}

CommandError second_approval(const KeyId& key_id) {
  return invalid_state("This key has already approved the ceremony (Key ID: " + hex::encode(key_id) + ")");
}

Result<ApprovalMessage, CommandError> message_of(const CeremonyFile& file) {
  auto message = ceremony::approval_message(file);
  if (!message) return unexpected(invalid_state("Failed to sign: " + message.error().message()));
  return *message;
}

// ---- adding the approval to the file on disk

// The file a path names after every symbolic link: replacing it leaves the
// links in place.
Result<std::filesystem::path, CommandError> target_of(const std::string& path) {
  std::error_code error;
  auto target = std::filesystem::canonical(path, error);
  if (error) return unexpected(CommandError::io(IoError(error.value())));
  return target;
}

// The approval replaces the file by a new one beside it: a directory this
// user cannot write into is found out before anyone answers a question.
Result<void, CommandError> check_writable_directory(const std::string& file_path) {
  const std::filesystem::path directory = GRELK_TRY(target_of(file_path)).parent_path();
  if (::faccessat(AT_FDCWD, directory.c_str(), W_OK | X_OK, AT_EACCESS) != 0) {
    const IoError failed = IoError::last();
    return unexpected(CommandError::io(IoError::other("Cannot write into " + directory.string() +
                                                      ", where the approved file is replaced: " + failed.message())));
  }
  return {};
}

// Adds the approval to the file as it is now, under the lock: the file may
// have gained approvals since it was first read, but its ceremony id and
// payload must still be those that were signed.
Result<CeremonyFile, CommandError> add_approval(const std::string& file_path, const ApprovalMessage& signed_message,
                                                Approval approval) {
  const std::filesystem::path target = GRELK_TRY(target_of(file_path));
  // The directory is locked, not the file, because the file is replaced.
  // What an approval killed before its rename left beside the file, and
  // only of this user's, goes first.
  const std::string name = target.filename().string();
  auto lock = common::lock_for_replacement(target.parent_path(), [&](std::string_view entry) { return entry == name; });
  if (!lock) return unexpected(file_error(std::move(lock).error()));
  CeremonyFile current = GRELK_TRY(load_ceremony_file(target));
  if (GRELK_TRY(message_of(current)) != signed_message) {
    return unexpected(invalid_state(
        "The ceremony file changed while the approval was made (its ceremony ID or payload differs); "
        "the approval was not added"));
  }
  if (approved_by(current, approval.key_id)) return unexpected(second_approval(approval.key_id));
  current.approvals.push_back(std::move(approval));
  auto bytes = current.to_bytes();
  if (!bytes) return unexpected(invalid_state("Failed to serialize ceremony file: " + bytes.error().message()));
  // A new file beside it with its mode (and owner, where the process may
  // set it), renamed over it.
  if (auto replaced = common::replace_existing_file(target, *bytes); !replaced) {
    return unexpected(written_file_error(target, common::FileMode::Public, std::move(replaced).error()));
  }
  return current;
}

std::optional<std::string> required_name_answer(std::string_view answer) {
  if (answer.empty()) return std::string("A value is required");
  return core::control_character_refusal("Approver identity", answer);
}

}  // namespace

CommandResult ceremony_approve(const std::string& file_path, const std::string& key_path) {
  print_title("Ceremony Approval");
  print_line("Loading ceremony file: " + escape_controls(file_path));
  const CeremonyFile file = GRELK_TRY(load_ceremony_file(file_path));
  print_line("Ceremony ID: " + ceremony::uuid_text(file.header.ceremony_id));
  print_line("Type:        " + std::string(ceremony::name_of(file.header.ceremony_type)));
  print_line("Approvals:   " + approvals_text(file));
  print_line();
  if (ceremony::counted_approvals(file) >= file.header.required_approvals) {
    print_styled_line("This ceremony already has all required approvals.", kWarningStyle);
    return {};
  }

  GRELK_TRY_VOID(check_writable_directory(file_path));
  print_line("Loading signing key: " + escape_controls(key_path));
  const core::KeyPair key = GRELK_TRY(load_signing_key(key_path));
  print_line("Key algorithm: " + std::string(core::debug_name(key.algorithm_id())));
  auto public_key = key.public_key_der();
  if (!public_key) return unexpected(invalid_state("Failed to get public key: " + public_key.error().message()));
  auto key_id = ceremony::approval_key_id(*public_key);
  if (!key_id) return unexpected(invalid_state("Failed to get public key: " + key_id.error().message()));
  // Refused before any question: one key holder is one approver.
  if (approved_by(file, *key_id)) return unexpected(second_approval(*key_id));

  const Prompter prompter(PromptTheme::Plain);
  const std::string approver =
      GRELK_TRY(dialog_answer(prompter.text("Approver identity (email)", {}, required_name_answer)));
  const std::string role = GRELK_TRY(
      dialog_answer(prompter.text("Approver role", std::string("Approver"), name_answer_check("Approver role"))));
  const std::string comment = GRELK_TRY(dialog_answer(prompter.text("Comment (optional)")));

  const ApprovalMessage message = GRELK_TRY(message_of(file));
  print_line();
  print_line("Signing approval...");
  auto signature = key.sign(message);
  if (!signature) return unexpected(invalid_state("Failed to sign: " + signature.error().message()));

  Approval approval{approver, *key_id, role, core::UtcDateTime::now(), std::move(signature).value(),
                    comment.empty() ? std::nullopt : std::optional<std::string>(comment)};
  const CeremonyFile updated = GRELK_TRY(add_approval(file_path, message, std::move(approval)));

  print_line();
  print_styled_line("Approval added successfully!", kSuccessStyle);
  print_line();
  print_line("Approver:    " + approver);
  print_line("Role:        " + role);
  print_line("Key ID:      " + hex::encode(*key_id));
  print_line("Approvals:   " + approvals_text(updated));
  print_line();
  const std::size_t counted = ceremony::counted_approvals(updated);
  if (counted < updated.header.required_approvals) {
    print_line(std::to_string(updated.header.required_approvals - counted) + " more approval(s) required.");
  } else {
    print_styled_line("All required approvals obtained. Ceremony is ready for execution.",
                      Style::plain_colour(Colour::Green));
  }
  print_line();
  return {};
}

}  // namespace grelk::shell
