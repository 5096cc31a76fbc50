// Reading state.json. A document without faults is read in one pass of
// simdjson's on-demand parser over the text as it was read
// (state_json_quick.h): a large state is mostly certificate and key texts,
// and copying them all into a tree first cost more than the rest of the
// reading, and an unknown member may be any size. A skipped value is still
// checked to the end, so the pass accepts only what the full reading
// accepts. Any form the pass does not take (the array forms, a repeated
// member, a value of another type, a syntax error) makes it give up, and
// the full reading decides and words the error (state_json_walk.h). Both
// read the fields of one table (state_json_fields.h).

#include <openssl/crypto.h>

#include <cstring>
#include <memory>
#include <optional>

#include <simdjson.h>

#include "shell/state/state_json.h"
#include "shell/state/state_json_quick.h"
#include "shell/state/state_json_walk.h"

namespace grelk::shell {
namespace {

using json_reading::parse_in_full;
using json_reading::read_quickly;

static_assert(kJsonPadding >= simdjson::SIMDJSON_PADDING);

// The text followed by kJsonPadding zero bytes, wiped when released: the
// text holds private keys.
class PaddedCopy {
 public:
  explicit PaddedCopy(std::string_view text) : size_(text.size()), bytes_(new char[text.size() + kJsonPadding]) {
    std::memcpy(bytes_.get(), text.data(), text.size());
    std::memset(bytes_.get() + text.size(), 0, kJsonPadding);
  }
  PaddedCopy(const PaddedCopy&) = delete;
  PaddedCopy& operator=(const PaddedCopy&) = delete;
  ~PaddedCopy() { OPENSSL_cleanse(bytes_.get(), size_); }
  const char* data() const { return bytes_.get(); }

 private:
  std::size_t size_;
  std::unique_ptr<char[]> bytes_;
};

}  // namespace

Result<PersistedState, JsonError> parse_state_json(std::string_view text, bool padded) {
  std::optional<PaddedCopy> copy;
  if (!padded) copy.emplace(text);
  const char* data = padded ? text.data() : copy->data();
  if (auto state = read_quickly(data, text.size(), {})) return std::move(*state);
  return parse_in_full(text, data);
}

std::optional<PersistedState> parse_state_json_quickly(std::string_view padded_text, const ConsumedText& consumed) {
  return read_quickly(padded_text.data(), padded_text.size(), consumed);
}

Result<PersistedState, JsonError> parse_state_json_in_full(std::string_view text) {
  const PaddedCopy copy(text);
  return parse_in_full(text, copy.data());
}

Result<PersistedState, JsonError> parse_padded_state_json_in_full(std::string_view padded_text) {
  return parse_in_full(padded_text, padded_text.data());
}

}  // namespace grelk::shell
