#pragma once
// Test helpers of the command handlers: a state in a temporary directory,
// handler runs with their standard output captured, a pseudo-terminal put
// in place of standard input and error for the wizards, and readers of the
// certificates the handlers write.

#include <fcntl.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <pty.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/algo/key_pair.h"
#include "core/cert/builder.h"
#include "core/ossl.h"
#include "shell/commands/repl.h"
#include "shell/state/shell_state.h"
#include "testing/keys.h"
#include "testing/pty.h"
#include "testing/testing.h"

namespace grelk::shell::test {

struct HandlerRun {
  CommandResult result;
  std::string out;

  std::string error() const { return result ? std::string() : result.error().message(); }
};

class StateFixture : public ::testing::Test {
 protected:
  StateFixture() { reload(); }

  // A fresh state object over the same directory, as the next shell run sees it.
  void reload() {
    state_.reset();
    auto loaded = ShellState::load(dir_.path() / "state", StateOptions{dir_.path() / "no-system-marker"});
    if (!loaded) ADD_FAILURE() << loaded.error().message();
    state_ = std::make_unique<ShellState>(std::move(loaded).value());
  }

  template <typename Handler>
  HandlerRun run_handler(Handler handler, std::vector<std::string> words) {
    ::testing::internal::CaptureStdout();
    CommandResult result = handler(*state_, words);
    return {std::move(result), ::testing::internal::GetCapturedStdout()};
  }

  ShellState& state() { return *state_; }
  std::filesystem::path state_dir() const { return dir_.path() / "state"; }

  testing::TempDir dir_;
  std::unique_ptr<ShellState> state_;
};

// Standard input and standard error on a pseudo-terminal while it lives;
// keys typed ahead are read by the prompts in order.
class FakeTerminal {
 public:
  FakeTerminal() : pty_(100, 40) {
    saved_in_ = ::dup(0);
    saved_err_ = ::dup(2);
    ::dup2(pty_.slave(), 0);
    ::dup2(pty_.slave(), 2);
  }
  ~FakeTerminal() {
    ::dup2(saved_in_, 0);
    ::dup2(saved_err_, 2);
    ::close(saved_in_);
    ::close(saved_err_);
  }
  FakeTerminal(const FakeTerminal&) = delete;
  FakeTerminal& operator=(const FakeTerminal&) = delete;

  void type(std::string_view keys) const { pty_.type(keys); }
  // What the prompts drew so far.
  std::string drawn() const { return pty_.drawn(); }

 private:
  testing::Pty pty_;
  int saved_in_ = -1;
  int saved_err_ = -1;
};

// Standard input from /dev/null while it lives: no terminal for the prompts.
class NoTerminal {
 public:
  NoTerminal() : saved_(::dup(0)) {
    int null = ::open("/dev/null", O_RDONLY);
    ::dup2(null, 0);
    ::close(null);
  }
  ~NoTerminal() {
    ::dup2(saved_, 0);
    ::close(saved_);
  }
  NoTerminal(const NoTerminal&) = delete;
  NoTerminal& operator=(const NoTerminal&) = delete;

 private:
  int saved_;
};

inline constexpr const char* kDown = "\x1b[B";

using X509Ptr = std::unique_ptr<X509, decltype(&X509_free)>;

inline X509Ptr parse_x509(const std::string& pem) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
  X509Ptr certificate(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr), X509_free);
  if (!certificate) ADD_FAILURE() << "not a PEM certificate";
  return certificate;
}

inline Bytes name_der(const X509_NAME* name) {
  unsigned char* out = nullptr;
  int length = i2d_X509_NAME(name, &out);
  Bytes der(out, out + (length > 0 ? length : 0));
  OPENSSL_free(out);
  return der;
}

// One line per attribute, "OID=value", in the order of the name.
inline std::string name_text(const X509_NAME* name) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
  X509_NAME_print_ex(bio.get(), name, 0, XN_FLAG_RFC2253 & ~ASN1_STRFLGS_ESC_MSB);
  char* data = nullptr;
  long size = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(size));
}

inline Bytes octets(const ASN1_OCTET_STRING* value) {
  if (!value) return {};
  const unsigned char* data = ASN1_STRING_get0_data(value);
  return Bytes(data, data + ASN1_STRING_length(value));
}

inline Bytes subject_key_id(const X509* certificate) {
  return octets(X509_get0_subject_key_id(const_cast<X509*>(certificate)));
}
inline Bytes authority_key_id(const X509* certificate) {
  return octets(X509_get0_authority_key_id(const_cast<X509*>(certificate)));
}

inline bool has_extension(const X509* certificate, int nid) { return X509_get_ext_by_NID(certificate, nid, -1) >= 0; }

// The DNS names of the subjectAltName, in order.
inline std::vector<std::string> dns_names(const X509* certificate) {
  std::vector<std::string> names;
  auto* general = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(certificate, NID_subject_alt_name, nullptr, nullptr));
  for (int i = 0; general && i < sk_GENERAL_NAME_num(general); ++i) {
    const GENERAL_NAME* name = sk_GENERAL_NAME_value(general, i);
    if (name->type == GEN_DNS) {
      names.emplace_back(reinterpret_cast<const char*>(ASN1_STRING_get0_data(name->d.dNSName)),
                         static_cast<std::size_t>(ASN1_STRING_length(name->d.dNSName)));
    }
  }
  GENERAL_NAMES_free(general);
  return names;
}

// The subjectAltName as OpenSSL prints it ("DNS:a.example, IP Address:127.0.0.1");
// empty without one.
inline std::string alt_names_text(const X509* certificate) {
  const int index = X509_get_ext_by_NID(certificate, NID_subject_alt_name, -1);
  if (index < 0) return {};
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
  X509V3_EXT_print(bio.get(), X509_get_ext(certificate, index), 0, 0);
  char* data = nullptr;
  const long length = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(length));
}

// The issuance-information JSON of the certificate.
inline std::string issuance_info(const X509* certificate) {
  ASN1_OBJECT* oid = OBJ_txt2obj("1.3.6.1.4.1.32473.1.2.4", 1);
  int at = X509_get_ext_by_OBJ(certificate, oid, -1);
  ASN1_OBJECT_free(oid);
  if (at < 0) return {};
  Bytes value = octets(X509_EXTENSION_get_data(X509_get_ext(certificate, at)));
  return value.size() > 2 ? std::string(value.begin() + 2, value.end()) : std::string();
}

inline bool signed_by(const X509* certificate, const X509* issuer) {
  return X509_verify(const_cast<X509*>(certificate), X509_get0_pubkey(issuer)) == 1;
}

// A CA record made in code: the test P-256 key and a self-signed CA
// certificate valid from `not_before` to `not_after` (seconds since 1970).
inline StoredCa ca_valid_between(const std::string& id, std::int64_t not_before, std::int64_t not_after) {
  const core::KeyPair& key = testing::test_key(core::AlgorithmId::EcdsaP256);
  auto certificate = core::CertificateBuilder::create(core::NameBuilder(id).build(), key.public_key_der().value(),
                                                      core::AlgorithmId::EcdsaP256)
                         .validity(core::Validity{{not_before, 0}, {not_after, 0}})
                         .basic_constraints(true, std::nullopt)
                         .build_and_sign(key.algorithm())
                         .value();
  StoredCa ca;
  ca.id = id;
  ca.common_name = id;
  ca.algorithm = core::AlgorithmId::EcdsaP256;
  ca.expires_at = certificate.not_after();
  ca.certificate_pem = core::encode_certificate_pem(certificate).value();
  ca.private_key_pem = key.private_key_pem().value();
  return ca;
}

inline unsigned file_mode(const std::filesystem::path& path) {
  struct stat info{};
  if (::stat(path.c_str(), &info) != 0) return 0;
  return info.st_mode & 07777;
}

}  // namespace grelk::shell::test
