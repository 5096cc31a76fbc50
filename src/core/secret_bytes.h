#pragma once
// Private-key material: wiped with OPENSSL_cleanse whenever its memory is
// released, including when the buffer grows and the old block is freed.

#include <openssl/crypto.h>

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <limits>
#include <memory>
#include <new>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/huge_pages.h"

namespace grelk {

template <typename T>
struct WipingAllocator {
  using value_type = T;
  WipingAllocator() = default;
  template <typename U>
  WipingAllocator(const WipingAllocator<U>&) {}
  // Large blocks (a whole archive, a state.json read whole) come on huge
  // pages: filling one faults once per 2 MiB instead of once per 4 KiB.
  T* allocate(std::size_t n) {
    if (n > std::numeric_limits<std::size_t>::max() / sizeof(T)) throw std::bad_array_new_length();
    if (core::takes_huge_pages(n * sizeof(T))) return static_cast<T*>(core::allocate_on_huge_pages(n * sizeof(T)));
    return std::allocator<T>{}.allocate(n);
  }
  void deallocate(T* p, std::size_t n) {
    OPENSSL_cleanse(p, n * sizeof(T));
    if (core::takes_huge_pages(n * sizeof(T))) return core::release_huge_pages(p);
    std::allocator<T>{}.deallocate(p, n);
  }
  template <typename U>
  bool operator==(const WipingAllocator<U>&) const { return true; }
};

// Owned secret bytes. Copying is explicit (clone) so that copies are rare and visible.
class SecretBytes {
 public:
  SecretBytes() = default;
  explicit SecretBytes(std::span<const std::uint8_t> bytes) : data_(bytes.begin(), bytes.end()) {}
  explicit SecretBytes(std::size_t size) : data_(size) {}
  SecretBytes(SecretBytes&&) noexcept = default;
  SecretBytes& operator=(SecretBytes&&) noexcept = default;
  SecretBytes(const SecretBytes&) = delete;
  SecretBytes& operator=(const SecretBytes&) = delete;
  ~SecretBytes() { clear(); }

  SecretBytes clone() const { return SecretBytes(view()); }

  std::uint8_t* data() { return data_.data(); }
  const std::uint8_t* data() const { return data_.data(); }
  std::size_t size() const { return data_.size(); }
  bool empty() const { return data_.empty(); }
  std::span<const std::uint8_t> view() const { return {data_.data(), data_.size()}; }
  std::size_t capacity() const { return data_.capacity(); }
  // Room for `n` bytes without touching it; the old block is wiped as it is freed.
  void reserve(std::size_t n) { data_.reserve(n); }
  void resize(std::size_t n) { data_.resize(n); }
  void append(std::span<const std::uint8_t> more) { data_.insert(data_.end(), more.begin(), more.end()); }
  void clear() {
    OPENSSL_cleanse(data_.data(), data_.size());
    data_.clear();
  }

  bool operator==(const SecretBytes& other) const {
    return data_.size() == other.data_.size() &&
           CRYPTO_memcmp(data_.data(), other.data_.data(), data_.size()) == 0;
  }

 private:
  std::vector<std::uint8_t, WipingAllocator<std::uint8_t>> data_;
};

using SecretStringBase = std::basic_string<char, std::char_traits<char>, WipingAllocator<char>>;

// A secret text (passwords, PEM of a private key): wiped on release.
// The allocator alone would miss short texts: the standard string keeps up
// to 15 characters inside the object itself (typed passwords are that short)
// and never hands that buffer to the allocator. So the text is put on the
// heap from the start, and whatever sits in the object is wiped when it dies.
class SecretString : public SecretStringBase {
 public:
  SecretString() { reserve(kHeapCapacity); }
  SecretString(const char* text) : SecretString() { assign(text); }
  explicit SecretString(std::string_view text) : SecretString() { assign(text.data(), text.size()); }
  template <std::input_iterator It>
  SecretString(It first, It last) : SecretString() {
    assign(first, last);
  }
  SecretString(const SecretString& other) : SecretString(std::string_view(other)) {}
  SecretString(SecretString&& other) noexcept : SecretStringBase(std::move(other)) {}
  SecretString& operator=(const SecretString& other) {
    if (this != &other) assign(other.data(), other.size());
    return *this;
  }
  SecretString& operator=(SecretString&& other) noexcept {
    SecretStringBase::operator=(std::move(other));
    return *this;
  }
  using SecretStringBase::operator=;
  ~SecretString() { wipe(); }

  // Overwrites the whole block with zeros, whatever its length says.
  void wipe() { OPENSSL_cleanse(data(), capacity()); }

 private:
  // Above the in-object capacity of the standard string.
  static constexpr std::size_t kHeapCapacity = 32;
};

}  // namespace grelk
