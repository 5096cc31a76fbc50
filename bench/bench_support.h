#pragma once
// Pieces the benchmarks over state files share: certificate-sized PEM
// stand-ins, file writing, and fixture directories removed at exit.

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <system_error>

namespace grelk::bench {

// A PEM block of `body_bytes` random base64 characters in lines of 64: the
// size of a real one, without the cost of making it.
inline std::string fake_pem(const char* label, std::size_t body_bytes, std::mt19937& random) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string text = std::string("-----BEGIN ") + label + "-----\n";
  for (std::size_t i = 0; i < body_bytes; ++i) {
    text += kAlphabet[random() % 64];
    if (i % 64 == 63) text += '\n';
  }
  return text + "\n-----END " + label + "-----\n";
}

inline void write_text(const std::filesystem::path& path, const std::string& text) {
  std::FILE* out = std::fopen(path.c_str(), "wb");
  if (!out) std::abort();
  std::fwrite(text.data(), 1, text.size(), out);
  std::fclose(out);
}

// Fixtures made once per size, each in a directory (`Fixture::dir`) that is
// removed at exit.
template <typename Fixture>
struct FixturesBySize {
  std::map<std::size_t, Fixture> made;
  ~FixturesBySize() {
    std::error_code ignored;
    for (const auto& [size, f] : made) std::filesystem::remove_all(f.dir, ignored);
  }
};

}  // namespace grelk::bench
