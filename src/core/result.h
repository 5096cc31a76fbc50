/*
 * Result keeps a value at variant index 0 or an error at index 1, and the constructor chosen
 * decides which. A T, or anything T can be built from, makes a success; an Unexpected wrapper
 * makes a failure. The void specialization keeps only an optional error. Each accessor asserts the
 * matching state, so callers test has_value or the bool conversion first, which is what the
 * GRELK_TRY macros do before they forward the error.
 */
#pragma once
// Result<T, E>: a value or an error, with the interface of std::expected so
// that it can be swapped for it once the toolchain has it.

#include <cassert>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

namespace grelk {

template <typename E>
class Unexpected {
 public:
  explicit Unexpected(E error) : error_(std::move(error)) {}
  const E& error() const& { return error_; }
  E& error() & { return error_; }
  E&& error() && { return std::move(error_); }

 private:
  E error_;
};

// Decaying strips references and const, so the wrapper stores its own error; a string literal
// becomes a character pointer, which the Result constructor then converts to E.
template <typename E>
Unexpected<std::decay_t<E>> unexpected(E&& error) {
  return Unexpected<std::decay_t<E>>(std::forward<E>(error));
}

template <typename T, typename E>
class [[nodiscard]] Result {
 public:
  using value_type = T;
  using error_type = E;

  Result(const T& value) : data_(std::in_place_index<0>, value) {}
  Result(T&& value) : data_(std::in_place_index<0>, std::move(value)) {}
  // Excluding Result keeps copies and moves on the implicit constructors, and excluding T leaves
  // that case to the two overloads above. Any other type T can be built from, such as a literal
  // for a std::string, goes in as a value.
  template <typename U,
            typename = std::enable_if_t<std::is_constructible_v<T, U&&> &&
                                        !std::is_same_v<std::decay_t<U>, Result> &&
                                        !std::is_same_v<std::decay_t<U>, T>>>
  Result(U&& value) : data_(std::in_place_index<0>, std::forward<U>(value)) {}
  // G need not be E: the error alternative is built from u.error(), so any G that E can be
  // constructed from is accepted.
  template <typename G>
  Result(const Unexpected<G>& u) : data_(std::in_place_index<1>, u.error()) {}
  template <typename G>
  Result(Unexpected<G>&& u) : data_(std::in_place_index<1>, std::move(u).error()) {}

  bool has_value() const { return data_.index() == 0; }
  explicit operator bool() const { return has_value(); }

  // When NDEBUG removes the assert, std::get throws std::bad_variant_access on the wrong
  // alternative.
  T& value() & { assert(has_value()); return std::get<0>(data_); }
  const T& value() const& { assert(has_value()); return std::get<0>(data_); }
  T&& value() && { assert(has_value()); return std::get<0>(std::move(data_)); }

  E& error() & { assert(!has_value()); return std::get<1>(data_); }
  const E& error() const& { assert(!has_value()); return std::get<1>(data_); }
  E&& error() && { assert(!has_value()); return std::get<1>(std::move(data_)); }

  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  template <typename U>
  T value_or(U&& fallback) const& {
    return has_value() ? value() : static_cast<T>(std::forward<U>(fallback));
  }

 private:
  std::variant<T, E> data_;
};

// With no value to keep, a default-constructed Result<void, E> is a success; only an Unexpected
// makes it a failure.
template <typename E>
class [[nodiscard]] Result<void, E> {
 public:
  using value_type = void;
  using error_type = E;

  Result() = default;
  template <typename G>
  Result(const Unexpected<G>& u) : error_(u.error()) {}
  template <typename G>
  Result(Unexpected<G>&& u) : error_(std::move(u).error()) {}

  bool has_value() const { return !error_.has_value(); }
  explicit operator bool() const { return has_value(); }
  void value() const { assert(has_value()); }

  E& error() & { assert(!has_value()); return *error_; }
  const E& error() const& { assert(!has_value()); return *error_; }
  E&& error() && { assert(!has_value()); return std::move(*error_); }

 private:
  std::optional<E> error_;
};

}  // namespace grelk

// Propagates the error of an expression returning Result; yields its value.
// A GNU statement expression, as in many C++ codebases built with g++/clang.
#define GRELK_TRY(expr)                                             \
  __extension__({                                                                \
    auto grelk_try_result_ = (expr);                                \
    if (!grelk_try_result_.has_value())                             \
      return ::grelk::unexpected(std::move(grelk_try_result_).error()); \
    std::move(grelk_try_result_).value();                           \
  })

// The same for Result<void, E>.
#define GRELK_TRY_VOID(expr)                                        \
  do {                                                              \
    auto grelk_try_result_ = (expr);                                \
    if (!grelk_try_result_.has_value())                             \
      return ::grelk::unexpected(std::move(grelk_try_result_).error()); \
  } while (0)
