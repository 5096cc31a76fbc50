#pragma once
// The shape every error type of the system shares: a kind, a carried text,
// and for each kind a diagnostic name and a display prefix. A module's error
// type derives from VariantError, lists its kinds and their texts, and writes
// out only the variants that carry more than a text (a wrapped lower error,
// numbers).
//
//   enum class FooErrorKind { NotFound, Other };
//   class FooError : public VariantError<FooError, FooErrorKind> {
//     friend VariantError;
//     static const VariantText kVariants[];  // indexed by Kind, in the .cpp
//     ...
//   };

#include <cstddef>
#include <optional>
#include <string>

#include "core/debug_text.h"

namespace grelk {

struct VariantText {
  const char* name;    // the diagnostic form's name: NotFound("...")
  const char* prefix;  // the display text before the carried text
  // Carries nothing: the prefix is the whole message, the name the whole
  // diagnostic form.
  bool unit = false;
};

template <typename Derived, typename KindType>
class VariantError {
 public:
  using Kind = KindType;

  Kind kind() const { return kind_; }
  // The carried text; what else a variant carries is the derived type's.
  const std::string& text() const { return text_; }

  // The prefix and the carried text ("Not found: k1"), the prefix alone for a
  // unit variant, or the prefix and what the derived type writes for its own
  // variants.
  std::string message() const {
    const VariantText& t = variant();
    if (t.unit) return t.prefix;
    if (std::optional<std::string> own = self().own_message()) return t.prefix + *own;
    return t.prefix + text_;
  }

  // NotFound("k1"), the bare name of a unit variant, or the derived type's
  // own form of its own variants.
  std::string debug() const {
    const VariantText& t = variant();
    if (t.unit) return t.name;
    if (std::optional<std::string> own = self().own_debug()) return *own;
    return named(debug_quote(text_));
  }

 protected:
  VariantError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}

  // Hidden by a derived type whose variants carry more than a text; nothing
  // means the carried text.
  std::optional<std::string> own_message() const { return std::nullopt; }
  std::optional<std::string> own_debug() const { return std::nullopt; }

  // The variant's name around `inner`: Io(<inner>).
  std::string named(const std::string& inner) const { return std::string(variant().name) + "(" + inner + ")"; }

 private:
  const Derived& self() const { return static_cast<const Derived&>(*this); }
  const VariantText& variant() const { return Derived::kVariants[static_cast<std::size_t>(kind_)]; }

  Kind kind_;
  std::string text_;
};

}  // namespace grelk
