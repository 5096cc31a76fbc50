#include "core/json_huge_pages.h"

#include <cstddef>
#include <cstdint>
#include <memory>

#include <simdjson.h>

#include "core/huge_pages.h"

namespace grelk::core {
namespace {

// The parser's implementation is the one place that sees the index as it is
// made, so it is wrapped: everything goes to the best one this processor
// has, and the index of a large document is asked for huge pages. The
// wrapper overrides a member the library marks private and reads the
// implementation's internal index array, as they are in this version.
static_assert(simdjson::SIMDJSON_VERSION_MAJOR == 3 && simdjson::SIMDJSON_VERSION_MINOR == 0 &&
                  simdjson::SIMDJSON_VERSION_REVISION == 1,
              "written for simdjson 3.0.1: check that create_dom_parser_implementation is still the one place "
              "a parser's implementation is made and that structural_indexes still holds at least one index "
              "for each byte of capacity, then name the new version here");

class HugePageIndexes final : public simdjson::implementation {
 public:
  explicit HugePageIndexes(const simdjson::implementation* best)
      : simdjson::implementation(best->name(), best->description(), best->required_instruction_sets()),
        best_(best) {}

  simdjson::error_code create_dom_parser_implementation(
      std::size_t capacity, std::size_t max_depth,
      std::unique_ptr<simdjson::internal::dom_parser_implementation>& made) const noexcept override {
    const simdjson::error_code error = best_->create_dom_parser_implementation(capacity, max_depth, made);
    if (error == simdjson::SUCCESS && made && made->structural_indexes && capacity >= kWorthIt) {
      // The array holds at least one index for each byte of capacity.
      advise_huge_pages(made->structural_indexes.get(), capacity * sizeof(std::uint32_t));
    }
    return error;
  }
  simdjson::error_code minify(const std::uint8_t* text, std::size_t size, std::uint8_t* out,
                              std::size_t& out_size) const noexcept override {
    return best_->minify(text, size, out, out_size);
  }
  bool validate_utf8(const char* text, std::size_t size) const noexcept override {
    return best_->validate_utf8(text, size);
  }

 private:
  // No huge page fits the index of a smaller document.
  static constexpr std::size_t kWorthIt = std::size_t{4} << 20;
  const simdjson::implementation* best_;
};

}  // namespace

void use_huge_pages_for_json_indexes() {
  static const bool installed = [] {
    static const HugePageIndexes wrapper(simdjson::get_available_implementations().detect_best_supported());
    simdjson::get_active_implementation() = &wrapper;
    return true;
  }();
  (void)installed;
}

}  // namespace grelk::core
