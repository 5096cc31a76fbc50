// The writer produces exactly the two-space layout of a pretty-printing JSON
// library: "{", members on their own lines, ": " between key and value, the
// closing brace at the object's own indentation, "{}" for an empty object,
// no line break at the end. Texts are written as UTF-8 with only the quote,
// the backslash and control characters escaped.

#include <openssl/crypto.h>

#include <bit>
#include <concepts>
#include <cstring>
#include <iterator>
#include <memory>

#include <simdjson.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "common/buffer_pipeline.h"
#include "core/secret_bytes.h"
#include "shell/state/rfc3339.h"
#include "shell/state/state_json.h"

namespace grelk::shell {
namespace {

// Small enough that the buffers a pipelined save has in flight (one being
// filled, one queued, one being written) fault in no more pages than one
// piece of 1 MiB did: a fresh page costs tens of microseconds on some
// machines, and at 10,000 certificates pieces of 1 MiB cost some 770 more
// faults per save than these.
constexpr std::size_t kChunk = std::size_t{256} << 10;

bool valid_utf8(std::string_view text) { return simdjson::validate_utf8(text.data(), text.size()); }

// Bytes the scan stops at: those that need an escape (control characters,
// '"' and '\\') and, until the text's UTF-8 has been checked, every byte
// beyond ASCII. A text of ASCII alone is valid UTF-8 without a check.
bool is_stop(unsigned char c, bool non_ascii) {
  return c < 0x20 || c == '"' || c == '\\' || (non_ascii && c >= 0x80);
}

#if defined(__SSE2__)
// Bit i set where byte i of the sixteen is a stop.
unsigned stop_bits(__m128i bytes, bool non_ascii) {
  const __m128i quote = _mm_cmpeq_epi8(bytes, _mm_set1_epi8('"'));
  const __m128i backslash = _mm_cmpeq_epi8(bytes, _mm_set1_epi8('\\'));
  // Compared as signed bytes, everything from 0x80 is below 0x20 too; the
  // saturating subtraction leaves zero for control characters alone.
  const __m128i low = non_ascii ? _mm_cmplt_epi8(bytes, _mm_set1_epi8(0x20))
                                : _mm_cmpeq_epi8(_mm_subs_epu8(bytes, _mm_set1_epi8(0x1f)), _mm_setzero_si128());
  return static_cast<unsigned>(_mm_movemask_epi8(_mm_or_si128(_mm_or_si128(quote, backslash), low)));
}
#else
// Whether any of the eight bytes is a stop (the bit tricks find whether some
// byte is zero, or below a bound; bytes of 0x80 and above never count as
// below 0x20).
bool may_stop(std::uint64_t word, bool non_ascii) {
  constexpr std::uint64_t kOnes = 0x0101010101010101ull;
  constexpr std::uint64_t kHighs = 0x8080808080808080ull;
  const std::uint64_t control = (word - kOnes * 0x20) & ~word & kHighs;
  const std::uint64_t q = word ^ (kOnes * '"');
  const std::uint64_t b = word ^ (kOnes * '\\');
  const std::uint64_t high = non_ascii ? word & kHighs : 0;
  return (control | high | ((q - kOnes) & ~q & kHighs) | ((b - kOnes) & ~b & kHighs)) != 0;
}
#endif

// The position of the first stop from `i` on, or the text's size. PEM text
// is long runs of Base64 between line feeds, so whole words are tested at a
// time: sixteen bytes where SSE2 is there (every x86-64), else eight.
std::size_t next_stop(std::string_view text, std::size_t i, bool non_ascii) {
  const char* const data = text.data();
  const std::size_t size = text.size();
#if defined(__SSE2__)
  for (; i + 16 <= size; i += 16) {
    const unsigned bits = stop_bits(_mm_loadu_si128(reinterpret_cast<const __m128i*>(data + i)), non_ascii);
    if (bits != 0) return i + static_cast<std::size_t>(std::countr_zero(bits));
  }
  if (i < size && size >= 16) {
    // The last sixteen bytes, overlapping some already tested.
    const std::size_t start = size - 16;
    const unsigned bits =
        stop_bits(_mm_loadu_si128(reinterpret_cast<const __m128i*>(data + start)), non_ascii) >> (i - start);
    return bits != 0 ? i + static_cast<std::size_t>(std::countr_zero(bits)) : size;
  }
#else
  while (i + 8 <= size) {
    std::uint64_t word;
    std::memcpy(&word, data + i, 8);
    if (may_stop(word, non_ascii)) break;
    i += 8;
  }
#endif
  for (; i < size; ++i) {
    if (is_stop(static_cast<unsigned char>(data[i]), non_ascii)) return i;
  }
  return size;
}

// A buffer of bounded size in front of the sink: the document goes out in
// pieces of at most its size as it is serialised, never whole. Its bytes
// may hold private keys, so each piece is wiped once handed on, and the
// buffer again before it is released.
//
// Once a document outgrows `overlap_from`, the rest is handed to the sink
// on a second thread while the next piece is filled (BufferPipeline):
// writing a piece to a file (the kernel's copy into its page cache) then
// overlaps serialising the next. At 100,000 certificates (184 MB) that
// made the save some 25% shorter in bench/state.cpp (BM_Save); at 10,000
// (18 MB) the thread cost more than it saved (the whole command 5% slower
// in wall time, 14% in CPU), hence the default of 32 MiB. A sink that only
// checks starts none. The sink is called in order, one piece at a time,
// and never on two threads at once.
class Output {
 public:
  // The first pieces go through a plain buffer, touched only as far as it
  // is filled: a small document faults in no more pages than it needs.
  // `inline_pieces` are handed on by the calling thread, the rest by a
  // second one; none without a limit.
  Output(const JsonSink& sink, std::size_t size, std::optional<std::size_t> inline_pieces)
      : sink_(sink), size_(size), inline_pieces_(inline_pieces), own_(new char[size]), buffer_(own_.get()) {}
  ~Output() {
    if (own_) OPENSSL_cleanse(own_.get(), size_);
  }

  void put(char c) {
    if (used_ == size_) hand_on();
    buffer_[used_++] = c;
  }

  void put(std::string_view text) {
    if (text.size() <= size_ - used_) {
      std::memcpy(buffer_ + used_, text.data(), text.size());
      used_ += text.size();
      return;
    }
    while (!text.empty()) {
      if (used_ == size_) hand_on();
      const std::size_t n = std::min(text.size(), size_ - used_);
      std::memcpy(buffer_ + used_, text.data(), n);
      used_ += n;
      text.remove_prefix(n);
    }
  }

  // Hands on the last piece and waits until the sink has taken every one;
  // the sink's first failure, if any.
  const std::optional<IoError>& finish() {
    if (used_ > 0) hand_piece(false);
    if (pipeline_) {
      if (auto finished = pipeline_->finish(); !finished && !failure_) failure_ = std::move(finished).error();
      pipeline_.reset();
    }
    return failure_;
  }

  // Drops the piece being filled (the document is not to be finished) and
  // waits until the sink has taken those already handed on.
  void abandon() {
    OPENSSL_cleanse(buffer_, used_);
    used_ = 0;
    if (pipeline_) {
      (void)pipeline_->finish();
      pipeline_.reset();
    }
  }

 private:
  // A full piece, with more of the document to come.
  void hand_on() {
    hand_piece(true);
    if (pipeline_ || !inline_pieces_ || failure_ || ++handed_ < *inline_pieces_) return;
    pipeline_.emplace(
        [this](ByteView piece) -> Result<void, IoError> {
          return sink_(std::string_view(reinterpret_cast<const char*>(piece.data()), piece.size()));
        },
        size_, 1, common::BufferPipeline::AfterUse::Wipe);
    piece_ = pipeline_->take();
    buffer_ = reinterpret_cast<char*>(piece_.data());
    OPENSSL_cleanse(own_.get(), size_);
    own_.reset();
  }

  // `more`: the document goes on, so a buffer is needed for what follows.
  void hand_piece(bool more) {
    if (!pipeline_) {
      if (!failure_) {
        if (auto written = sink_(std::string_view(buffer_, used_)); !written) failure_ = std::move(written).error();
      }
      OPENSSL_cleanse(buffer_, used_);
    } else if (failure_) {
      // After a failure the rest of the document is still serialised, and
      // dropped here.
      OPENSSL_cleanse(buffer_, used_);
    } else {
      // The pipeline wipes the piece once written (or as it drops it).
      if (auto pushed = pipeline_->push(std::move(piece_), used_); !pushed) failure_ = std::move(pushed).error();
      if (more) piece_ = failure_ ? SecretBytes(size_) : pipeline_->take();
      buffer_ = reinterpret_cast<char*>(piece_.data());  // none after the last piece
    }
    used_ = 0;
  }

  const JsonSink& sink_;
  const std::size_t size_;
  const std::optional<std::size_t> inline_pieces_;
  std::size_t handed_ = 0;
  std::unique_ptr<char[]> own_;  // until the pipeline hands out its buffers
  SecretBytes piece_;            // then one of those
  char* buffer_;
  std::size_t used_ = 0;
  std::optional<IoError> failure_;
  std::optional<common::BufferPipeline> pipeline_;  // last: its thread ends before the rest goes
};

class Writer {
 public:
  explicit Writer(Output& out) : out_(out) {}

  const std::optional<std::string>& failure() const { return failure_; }

  void begin_object() {
    out_.put('{');
    ++depth_;
    empty_ = true;
  }

  // Every object but the outermost is a member's value, so the one it
  // closes into has a member from then on.
  void end_object() {
    --depth_;
    if (!empty_) line_break(false);
    out_.put('}');
    empty_ = false;
  }

  // A key known to need no escape.
  void key(std::string_view name) {
    next_member();
    out_.put('"');
    out_.put(name);
    out_.put("\": ");
  }

  void map_key(std::string_view name) {
    next_member();
    string(name);
    out_.put(": ");
  }

  void string(std::string_view text) {
    out_.put('"');
    bool utf8_checked = false;
    std::size_t run = 0;
    std::size_t i = next_stop(text, 0, true);
    while (i < text.size()) {
      const auto c = static_cast<unsigned char>(text[i]);
      if (c >= 0x80) {
        // The whole text is checked once, at its first byte beyond ASCII;
        // what was put before it is cut short with the rest if it fails.
        if (!valid_utf8(text)) {
          fail("text is not valid UTF-8");
          return;
        }
        utf8_checked = true;
      } else {
        out_.put(text.substr(run, i - run));
        run = i + 1;
        escape(c);
        ++i;
      }
      i = next_stop(text, i, !utf8_checked);
    }
    out_.put(text.substr(run));
    out_.put('"');
  }

  void null() { out_.put("null"); }
  void boolean(bool value) { out_.put(value ? "true" : "false"); }

  void number(std::uint64_t value) {
    char digits[24];
    char* first = std::end(digits);
    do {
      *--first = static_cast<char>('0' + value % 10);
      value /= 10;
    } while (value != 0);
    out_.put(std::string_view(first, static_cast<std::size_t>(std::end(digits) - first)));
  }

  void time(const core::UtcDateTime& value) {
    if (!has_rfc3339_form(value)) {
      fail(to_rfc3339(value).error());
      return;
    }
    out_.put('"');
    out_.put(core::rfc3339_digits(value).view());
    out_.put("Z\"");
  }

  // One member: its key, then its value.
  void member(std::string_view name, std::string_view text) {
    key(name);
    string(text);
  }
  void member(std::string_view name, std::uint64_t value) {
    key(name);
    number(value);
  }
  void member(std::string_view name, const core::UtcDateTime& value) {
    key(name);
    time(value);
  }
  // Only a real bool: a pointer or number must not convert to one here.
  template <typename B>
    requires std::same_as<B, bool>
  void member(std::string_view name, B value) {
    key(name);
    boolean(value);
  }
  void optional_time(std::string_view name, const std::optional<core::UtcDateTime>& value) {
    key(name);
    if (value) {
      time(*value);
    } else {
      null();
    }
  }

  template <typename Text>
  void optional_text(std::string_view name, const std::optional<Text>& value, bool null_when_absent) {
    if (value) {
      key(name);
      string(std::string_view(value->data(), value->size()));
    } else if (null_when_absent) {
      key(name);
      null();
    }
  }

 private:
  void next_member() {
    line_break(!empty_);
    empty_ = false;
  }

  // A line feed, after a comma when asked, and the indentation of the
  // current depth: one piece at the depths this document has.
  void line_break(bool comma) {
    static constexpr std::string_view kBreak = ",\n                ";
    const std::size_t lead = comma ? 2 : 1;
    std::size_t spaces = 2 * depth_;
    const std::size_t now = std::min(spaces, kBreak.size() - 2);
    out_.put(kBreak.substr(2 - lead, lead + now));
    for (spaces -= now; spaces > 0;) {
      const std::size_t more = std::min(spaces, kBreak.size() - 2);
      out_.put(kBreak.substr(2, more));
      spaces -= more;
    }
  }

  void escape(unsigned char c) {
    switch (c) {
      case '"': out_.put("\\\""); return;
      case '\\': out_.put("\\\\"); return;
      case '\b': out_.put("\\b"); return;
      case '\f': out_.put("\\f"); return;
      case '\n': out_.put("\\n"); return;
      case '\r': out_.put("\\r"); return;
      case '\t': out_.put("\\t"); return;
      default: {
        static constexpr char kHex[] = "0123456789abcdef";
        const char text[] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 15]};
        out_.put(std::string_view(text, sizeof text));
      }
    }
  }

  void fail(std::string text) {
    if (!failure_) failure_ = std::move(text);
  }

  Output& out_;
  std::size_t depth_ = 0;
  bool empty_ = true;  // the innermost open object has no member yet
  std::optional<std::string> failure_;
};

void write_record(Writer& w, const StoredCa& ca) {
  w.begin_object();
  w.member("id", ca.id);
  w.member("common_name", ca.common_name);
  w.member("ca_type", ca_type_name(ca.ca_type));
  w.member("algorithm", core::state_text(ca.algorithm));
  w.member("created_at", ca.created_at);
  w.member("expires_at", ca.expires_at);
  w.optional_text("parent_id", ca.parent_id, true);
  w.member("serial_counter", ca.serial_counter);
  w.optional_text("certificate_pem", ca.certificate_pem, true);
  w.optional_text("private_key_pem", ca.private_key_pem, false);
  w.optional_text("tpm_key_id", ca.tpm_key_id, false);
  w.optional_text("tpm_device", ca.tpm_device, false);
  w.optional_text("tpm_blob_dir", ca.tpm_blob_dir, false);
  w.end_object();
}

void write_record(Writer& w, const StoredCertificate& cert) {
  w.begin_object();
  w.member("serial", cert.serial);
  w.member("subject_cn", cert.subject_cn);
  w.member("subject_dn", cert.subject_dn);
  w.member("issuer_id", cert.issuer_id);
  w.member("algorithm", core::state_text(cert.algorithm));
  w.member("profile", cert.profile);
  w.member("not_before", cert.not_before);
  w.member("not_after", cert.not_after);
  w.member("created_at", cert.created_at);
  w.member("revoked", cert.revoked);
  w.optional_time("revoked_at", cert.revoked_at);
  w.optional_text("revocation_reason", cert.revocation_reason, true);
  w.optional_text("certificate_pem", cert.certificate_pem, false);
  w.optional_text("private_key_pem", cert.private_key_pem, false);
  w.end_object();
}

void write_record(Writer& w, const StoredCrl& crl) {
  w.begin_object();
  w.member("ca_id", crl.ca_id);
  w.member("crl_number", crl.crl_number);
  w.member("this_update", crl.this_update);
  w.member("next_update", crl.next_update);
  w.member("revoked_count", crl.revoked_count);
  w.optional_text("crl_pem", crl.crl_pem, true);
  w.end_object();
}

template <typename Map>
void write_map(Writer& w, std::string_view name, const Map& map) {
  w.key(name);
  w.begin_object();
  for (const auto& [key, record] : map) {
    w.map_key(key);
    write_record(w, record);
    if (w.failure()) return;
  }
  w.end_object();
}

// Writes into a sink that discards everything, only to learn whether the
// record can be written.
template <typename Record>
std::optional<std::string> check_record(const Record& record) {
  const JsonSink discard = [](std::string_view) -> Result<void, IoError> { return {}; };
  Output out(discard, 4096, std::nullopt);
  Writer w(out);
  write_record(w, record);
  return w.failure();
}

}  // namespace

Result<void, StateError> write_state_json(const PersistedState& state, const JsonSink& sink,
                                          std::size_t overlap_from) {
  Output out(sink, kChunk, std::max<std::size_t>(overlap_from / kChunk, 1));
  Writer w(out);
  w.begin_object();
  write_map(w, "cas", state.cas);
  if (!w.failure()) write_map(w, "certificates", state.certificates);
  if (!w.failure()) write_map(w, "crls", state.crls);
  if (!w.failure()) w.end_object();
  if (w.failure()) {
    out.abandon();
    return unexpected(StateError::json(JsonError(*w.failure(), 0, 0)));
  }
  if (const std::optional<IoError>& failed = out.finish()) return unexpected(StateError::io(*failed));
  return {};
}

Result<std::string, StateError> render_state_json(const PersistedState& state) {
  std::string text;
  GRELK_TRY_VOID(write_state_json(state, [&](std::string_view piece) -> Result<void, IoError> {
    text.append(piece);
    return {};
  }));
  return text;
}

std::optional<std::string> unwritable_reason(const StoredCa& ca) { return check_record(ca); }
std::optional<std::string> unwritable_reason(const StoredCertificate& certificate) {
  return check_record(certificate);
}
std::optional<std::string> unwritable_reason(const StoredCrl& crl) { return check_record(crl); }

}  // namespace grelk::shell
