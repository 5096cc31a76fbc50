#include "core/encoding/pem.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>

#include "core/encoding/base64.h"

namespace grelk::pem {

std::string encode(std::string_view label, ByteView der, LineStyle style) {
  const std::string_view eol = style == LineStyle::kCertificate ? "\r\n" : "\n";
  const std::string begin_line = "-----BEGIN " + std::string(label) + "-----" + std::string(eol);
  const std::string end_line =
      "-----END " + std::string(label) + "-----" + std::string(style == LineStyle::kCrl ? "" : eol);
  constexpr std::size_t kLineBytes = 48;  // 64 Base64 characters
  const std::size_t lines = (der.size() + kLineBytes - 1) / kLineBytes;
  const std::size_t body = 4 * ((der.size() + 2) / 3) + lines * eol.size();
  // Each line is encoded straight into its place: the text is written once,
  // and a private key's Base64 leaves no copy behind.
  std::string out(begin_line.size() + body + end_line.size(), '\0');
  char* at = out.data();
  at = std::copy(begin_line.begin(), begin_line.end(), at);
  for (std::size_t i = 0; i < der.size(); i += kLineBytes) {
    const std::size_t n = std::min(kLineBytes, der.size() - i);
    // The terminating zero EVP_EncodeBlock writes after the line falls where
    // the line ending goes next.
    at += EVP_EncodeBlock(reinterpret_cast<unsigned char*>(at), der.data() + i, static_cast<int>(n));
    at = std::copy(eol.begin(), eol.end(), at);
  }
  std::copy(end_line.begin(), end_line.end(), at);
  return out;
}

namespace {

std::string_view trim_line(std::string_view line) {
  while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) {
    line.remove_suffix(1);
  }
  while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
  return line;
}

// Keeps the Base64 of a block (perhaps a private key's) from outliving the
// parse: reserved once so it never moves, wiped before reuse and at the end.
struct WipedText {
  std::string text;
  explicit WipedText(std::size_t capacity) { text.reserve(capacity); }
  ~WipedText() { wipe(); }
  void wipe() {
    OPENSSL_cleanse(text.data(), text.size());
    text.clear();
  }
};

bool framed(std::string_view line, std::string_view keyword, std::string& label) {
  const std::string prefix = "-----" + std::string(keyword) + " ";
  if (line.size() < prefix.size() + 5 || line.substr(0, prefix.size()) != prefix ||
      line.substr(line.size() - 5) != "-----") {
    return false;
  }
  label = std::string(line.substr(prefix.size(), line.size() - prefix.size() - 5));
  return true;
}

// Whether the line is "-----<keyword> <label>-----".
bool framed_as(std::string_view line, std::string_view keyword, std::string_view label) {
  constexpr std::string_view kDashes = "-----";
  if (line.size() != 2 * kDashes.size() + keyword.size() + 1 + label.size()) return false;
  return line.starts_with(kDashes) && line.ends_with(kDashes) &&
         line.substr(kDashes.size(), keyword.size()) == keyword && line[kDashes.size() + keyword.size()] == ' ' &&
         line.substr(kDashes.size() + keyword.size() + 1, label.size()) == label;
}

// Whether every character is one of the 64 of the Base64 alphabet. Without
// branches, so that the compiler checks many characters at once: this runs
// over every line of every certificate a CRL lists.
bool in_base64_alphabet(std::string_view text) {
  unsigned all = 1;
  for (const char c : text) {
    const auto u = static_cast<unsigned char>(c);
    all &= static_cast<unsigned>(static_cast<unsigned char>(u - 'A') < 26) |
           static_cast<unsigned>(static_cast<unsigned char>(u - 'a') < 26) |
           static_cast<unsigned>(static_cast<unsigned char>(u - '0') < 10) | static_cast<unsigned>(u == '+') |
           static_cast<unsigned>(u == '/');
  }
  return all != 0;
}

// The Base64 of a block's body, met line by line, held to what
// base64::decode accepts: the standard alphabet, then at most two "=" at the
// very end, the length a multiple of four.
class Base64Body {
 public:
  // A line of the alphabet alone, before any padding; false, and nothing
  // taken, for any other.
  bool add_plain(std::string_view line) {
    if (padding_ != 0 || !in_base64_alphabet(line)) return false;
    length_ += line.size();
    return true;
  }
  bool add(std::string_view line) {
    if (add_plain(line)) return true;
    for (const char c : line) {
      if (c == '=') {
        if (++padding_ > 2) return false;
      } else if (padding_ > 0 || !in_base64_alphabet(std::string_view(&c, 1))) {
        return false;
      }
    }
    length_ += line.size();
    return true;
  }
  bool complete() const { return length_ % 4 == 0; }
  std::size_t decoded_size() const { return length_ / 4 * 3 - padding_; }

 private:
  std::size_t length_ = 0;
  std::size_t padding_ = 0;
};

// The length of the line end ("\n" or "\r\n") at `at`; 0 when there is none.
std::size_t line_end_at(std::string_view text, std::size_t at) {
  if (at < text.size() && text[at] == '\n') return 1;
  if (at + 1 < text.size() && text[at] == '\r' && text[at + 1] == '\n') return 2;
  return 0;
}

}  // namespace

std::optional<ByteView> BlockReader::first(std::string_view text, std::string_view label) {
  if (!scan(text, label, std::string::npos) || !base64::decode_into(base64_, der_)) return std::nullopt;
  return ByteView(der_);
}

std::optional<BlockReader::Prefix> BlockReader::first_prefix(std::string_view text, std::string_view label,
                                                             std::size_t wanted) {
  const std::optional<std::size_t> size = scan(text, label, (wanted + 2) / 3 * 4);
  if (!size || !base64::decode_into(base64_, der_)) return std::nullopt;
  return Prefix{ByteView(der_), *size};
}

std::optional<std::size_t> BlockReader::scan(std::string_view text, std::string_view label, std::size_t keep) {
  base64_.clear();
  const auto kept = [&](std::string_view line) {
    if (base64_.size() < keep) base64_ += line.substr(0, keep - base64_.size());
  };
  Base64Body body;
  bool inside = false;
  for (std::size_t pos = 0; pos < text.size();) {
    if (inside) {
      // Most lines are 64 characters of the alphabet and a line end: such a
      // line is taken without a search for its end. Any other goes the long
      // way below.
      constexpr std::size_t kFullLine = 64;
      const std::size_t eol = line_end_at(text, pos + kFullLine);
      if (eol != 0 && body.add_plain(text.substr(pos, kFullLine))) {
        kept(text.substr(pos, kFullLine));
        pos += kFullLine + eol;
        continue;
      }
    }
    std::size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view line = trim_line(text.substr(pos, end - pos));
    pos = end + 1;
    if (!inside) {
      if (framed_as(line, "BEGIN", label)) {
        inside = true;
      } else if (line.starts_with("-----BEGIN ")) {
        return std::nullopt;
      }
    } else if (framed_as(line, "END", label)) {
      if (!body.complete()) return std::nullopt;
      return body.decoded_size();
    } else if (!body.add(line)) {
      // Any other line (another END, a header, a stray character) is no
      // Base64.
      return std::nullopt;
    } else {
      kept(line);
    }
  }
  return std::nullopt;
}

namespace {

// The blocks of the text, stopping after the first when `first_only`.
ParseResult parse_blocks(std::string_view text, bool first_only) {
  ParseResult result;
  bool inside = false;
  std::string label;
  WipedText wiped(text.size());
  std::string& body = wiped.text;
  std::size_t pos = 0;
  std::size_t block_begin = 0;
  while (pos <= text.size()) {
    std::size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = trim_line(text.substr(pos, end - pos));
    const std::size_t line_begin = pos;
    pos = end + 1;
    std::string found;
    if (!inside) {
      if (framed(line, "BEGIN", found)) {
        inside = true;
        label = found;
        block_begin = line_begin;
        wiped.wipe();
      }
    } else if (framed(line, "END", found)) {
      if (found != label) {
        result.error = "END label \"" + found + "\" does not match BEGIN label \"" + label + "\"";
        return result;
      }
      auto der = base64::decode(body);
      if (!der) {
        result.error = "invalid Base64 in PEM block \"" + label + "\"";
        return result;
      }
      result.blocks.push_back({label, std::move(*der), block_begin, std::min(pos, text.size())});
      if (first_only) return result;
      inside = false;
    } else if (line.find(':') != std::string_view::npos) {
      // RFC 1421 headers (Proc-Type, DEK-Info) mean an encrypted legacy block.
      result.error = "PEM headers are not supported in block \"" + label + "\"";
      return result;
    } else {
      body += line;
    }
    if (end == text.size()) break;
  }
  if (inside) result.error = "missing END line for PEM block \"" + label + "\"";
  return result;
}

}  // namespace

ParseResult parse(std::string_view text) { return parse_blocks(text, false); }

// The first block is the first BEGIN line's, as parse() finds it: a
// "-----BEGIN " or "-----END " inside some other line frames nothing.
ParseResult parse_first(std::string_view text) { return parse_blocks(text, true); }

std::optional<Bytes> decode_first(std::string_view text, std::string_view label) {
  ParseResult parsed = parse(text);
  if (!parsed.error.empty()) return std::nullopt;
  for (auto& block : parsed.blocks) {
    if (block.label == label) return std::move(block.der);
  }
  return std::nullopt;
}

std::optional<Bytes> decode_first_block(std::string_view text) {
  ParseResult parsed = parse_first(text);
  if (!parsed.error.empty() || parsed.blocks.empty()) return std::nullopt;
  return std::move(parsed.blocks.front().der);
}

}  // namespace grelk::pem
