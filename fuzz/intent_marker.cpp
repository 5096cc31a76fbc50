// The marker a command leaves in the state directory until it is done
// (intent.pending), read at every start of the shell: its kind, its fields,
// and what the next shell reads of them.

#include "fuzz/support.h"
#include "shell/state/intent.h"

using namespace grelk;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto parsed = shell::parse_intent(fuzz::text_of(data, size));
  if (!parsed || !*parsed) return 0;
  const shell::IntentRecord& record = **parsed;
  (void)record.first("serial");
  (void)record.last("ca");
  (void)record.all("in");
  // What is read is what was written.
  auto again = shell::parse_intent(shell::render_intent(record));
  if (!again || !*again || !(**again == record)) __builtin_trap();
  return 0;
}
