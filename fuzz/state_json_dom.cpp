// state.json through the full DOM reading alone, which finds the line and
// column of what is wrong (the on-demand pass only tells that something is).

#include "fuzz/support.h"
#include "shell/state/state_json.h"

using namespace grelk;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::text_of(data, size);
  auto state = shell::parse_state_json_in_full(text);
  if (!state) {
    // The position is inside the text, or just past its end.
    (void)state.error().message();
    return 0;
  }
  (void)shell::render_state_json(*state);
  return 0;
}
