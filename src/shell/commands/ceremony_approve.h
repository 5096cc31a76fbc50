#pragma once
// `ceremony approve <file> --key <pem>`: an approver signs the ceremony's
// approval message with an unencrypted PKCS#8 key (ECDSA P-256, ECDSA P-384
// or RSA-2048) and the signed approval is added to the file.
//
// The file is never rewritten in place: the new content goes to a temporary
// file beside it, is flushed to disk and renamed over the original (keeping
// its mode; a symbolic link keeps pointing at the replaced target), so a full
// disk or a crash leaves the old file whole. The questions are asked without
// a lock; the file is then locked (through its directory), read again, and
// the approval added only if the ceremony id and payload are still those
// signed, so two approvers at the same time both keep their approval.

#include <string>

#include "shell/terminal/command_error.h"

namespace grelk::shell {

CommandResult ceremony_approve(const std::string& file_path, const std::string& key_path);

}  // namespace grelk::shell
