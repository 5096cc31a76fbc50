#pragma once
// The text of state.json: read with simdjson, written by a streaming writer
// straight from the records in the fixed two-space layout.

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/io_error.h"
#include "core/result.h"
#include "shell/state/records.h"
#include "shell/state/state_error.h"

namespace grelk::shell {

// Bytes that must be readable after the text for the reader to parse it in place.
inline constexpr std::size_t kJsonPadding = 64;

// Parses the document. When `padded` is true, `kJsonPadding` readable bytes
// follow the text and it is parsed in place; otherwise it is copied first.
// A text that is not UTF-8 is refused as a JSON error, and so is a CA id or
// shell serial (a key of "cas", "certificates" or "crls", a record's id,
// serial, issuer_id, parent_id or ca_id) that is not one plain directory
// name (common/state_names.h), the message naming the record.
Result<PersistedState, JsonError> parse_state_json(std::string_view text, bool padded = false);
// Told, as a reading goes, the length of the text's start that it has read
// and will not read again.
using ConsumedText = std::function<void(std::size_t)>;
// The faster on-demand pass alone, over a text followed by `kJsonPadding`
// readable bytes: the records, or nothing when the pass does not take the
// document (the full reading then decides, with the error's words).
// `consumed`, when set, may release the text it is told of.
std::optional<PersistedState> parse_state_json_quickly(std::string_view padded_text, const ConsumedText& consumed);
// The full DOM reading alone, which parse_state_json falls back to when the
// faster on-demand pass does not accept the text: both must accept the same
// documents, as the same records.
Result<PersistedState, JsonError> parse_state_json_in_full(std::string_view text);
// The same over a text followed by `kJsonPadding` readable bytes, in place.
Result<PersistedState, JsonError> parse_padded_state_json_in_full(std::string_view padded_text);

// Receives the document text in consecutive pieces.
using JsonSink = std::function<Result<void, IoError>(std::string_view)>;

// From this size on, the rest of a document is handed to the sink on a
// second thread while the next piece is serialised (state_json_writer.cpp).
inline constexpr std::size_t kJsonOverlapFrom = std::size_t{32} << 20;

// Streams the document to `sink`, one call at a time and in order. A text
// that is not UTF-8 or a time outside the years 0000-9999 fails with
// StateError::Json; a failing sink with its error as StateError::Io. The
// pieces may then have been cut short. `overlap_from` is lowered by tests
// alone, to reach the second thread with a small document.
Result<void, StateError> write_state_json(const PersistedState& state, const JsonSink& sink,
                                          std::size_t overlap_from = kJsonOverlapFrom);

// The whole document as one text.
Result<std::string, StateError> render_state_json(const PersistedState& state);

// Why a record cannot be written (a text that is not UTF-8, a time outside
// the years 0000-9999), checked before it enters the state.
std::optional<std::string> unwritable_reason(const StoredCa& ca);
std::optional<std::string> unwritable_reason(const StoredCertificate& certificate);
std::optional<std::string> unwritable_reason(const StoredCrl& crl);

}  // namespace grelk::shell
