#pragma once
// Reading state.json's text into the records: the file is read once, into
// the buffer the parser reads in place, and given back behind the reading
// as the records take its place. Why each piece of page advice is here, with
// the benchmark figures: bench/README.md.

#include <filesystem>
#include <optional>
#include <string_view>

#include "core/result.h"
#include "shell/state/records.h"
#include "shell/state/state_error.h"

namespace grelk::shell {

// Reads state.json: nothing when it does not exist, the parsed maps when it does.
Result<std::optional<PersistedState>, StateError> read_state_file(const std::filesystem::path& state_dir);

// The records of a state.json text the caller holds (a backup's member
// before it is restored). `view` is followed by kJsonPadding readable bytes.
Result<PersistedState, StateError> parse_state_text(std::string_view view);

}  // namespace grelk::shell
