// state.json as the shell reads it at every start: the on-demand pass, and
// the full DOM reading where that pass gives up. Whatever is accepted must
// be accepted by the DOM reading alone, as the same records, and what it
// renders must read back to the same text. The on-demand pass reads
// nothing it has said it is past (a load releases that text): overwriting
// it at once changes nothing of what the pass gives.

#include <optional>
#include <string>

#include "fuzz/support.h"
#include "shell/state/state_json.h"

using namespace grelk;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::text_of(data, size);
  std::string padded(text);
  padded.append(shell::kJsonPadding, '\0');
  const std::string_view view(padded.data(), text.size());
  const std::optional<shell::PersistedState> quick = shell::parse_state_json_quickly(view, {});
  std::size_t overwritten = 0;
  const std::optional<shell::PersistedState> behind = shell::parse_state_json_quickly(view, [&](std::size_t offset) {
    if (offset < overwritten || offset > text.size()) fuzz::fail("the pass said it is past text it had not reached");
    padded.replace(overwritten, offset - overwritten, offset - overwritten, 'x');
    overwritten = offset;
  });
  if (quick != behind) fuzz::fail("the pass read text it had said it is past");
  auto state = shell::parse_state_json(text);
  if (!state) return 0;
  auto rendered = shell::render_state_json(*state);
  if (!rendered) return 0;
  auto in_full = shell::parse_state_json_in_full(text);
  if (!in_full) fuzz::fail("the on-demand reading accepted what the DOM reading refuses: " + in_full.error().message());
  auto rendered_in_full = shell::render_state_json(*in_full);
  if (!rendered_in_full || *rendered_in_full != *rendered) fuzz::fail("the two readings give different records");
  auto again = shell::parse_state_json(*rendered);
  if (!again) fuzz::fail("a rendered state does not read back: " + again.error().message());
  auto rendered_again = shell::render_state_json(*again);
  if (!rendered_again || *rendered_again != *rendered) fuzz::fail("a rendered state reads back differently");
  return 0;
}
