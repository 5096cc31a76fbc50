#include "shell/commands/ca_chain.h"

#include <gtest/gtest.h>

#include "core/cert/extensions/key_identifier.h"
#include "shell/commands/command_test_support.h"

namespace grelk::shell {
namespace {

using core::AlgorithmId;
using testing::test_key;

// One CA of a chain made in code: its id (also its common name), its key
// kind (one key per kind) and its pathLenConstraint.
struct Link {
  std::string id;
  AlgorithmId kind;
  std::optional<std::uint8_t> path_length;
  std::string common_name = id;  // another CA's for a self-issued certificate
  // The issuer name written into the certificate; none: the parent's subject as it is.
  std::optional<core::RdnSequence> issuer_name = std::nullopt;
};

// A Name of one common name written as a UTF8String, where the CA's own
// name holds the PrintableString that NameBuilder writes for such a text.
core::RdnSequence utf8_name(const std::string& common_name) {
  core::AttributeTypeAndValue cn{{0x55, 0x04, 0x03}, {0x0c, static_cast<std::uint8_t>(common_name.size())}};
  cn.value.insert(cn.value.end(), common_name.begin(), common_name.end());
  return core::RdnSequence{{core::RelativeDistinguishedName{{cn}}}};
}

// The CA certificate of `link`, signed by `parent` (self-signed without one).
StoredCa ca_record(const Link& link, const StoredCa* parent, const Link* parent_link) {
  const core::KeyPair& key = test_key(link.kind);
  auto builder = core::CertificateBuilder::create(core::NameBuilder(link.common_name).build(), key.public_key_der().value(),
                                                  link.kind)
                     .validity(core::Validity::days_from_now(30).value())
                     .basic_constraints(true, link.path_length);
  const core::KeyPair& signing_key = parent ? test_key(parent_link->kind) : key;
  if (parent) {
    auto parent_certificate = core::parse_certificate_pem(*parent->certificate_pem).value();
    builder.issuer_name(link.issuer_name.value_or(parent_certificate.subject().value()))
        .authority_key_identifier(
            core::SubjectKeyIdentifier::from_public_key(signing_key.public_key_der().value()).id);
  }
  auto certificate = std::move(builder).build_and_sign(signing_key.algorithm()).value();
  StoredCa ca;
  ca.id = link.id;
  ca.common_name = link.id;
  ca.algorithm = link.kind;
  ca.expires_at = certificate.not_after();
  ca.certificate_pem = core::encode_certificate_pem(certificate).value();
  return ca;
}

// A state in a directory of its own holding the chain, the first link
// self-signed, each next one signed by the one before.
class ChainState {
 public:
  explicit ChainState(const std::vector<Link>& chain)
      : state_(ShellState::load(dir_ / "state", StateOptions{dir_ / "no-marker"}).value()) {
    for (std::size_t i = 0; i < chain.size(); ++i) {
      const StoredCa* parent = i == 0 ? nullptr : &state_.cas().at(chain[i - 1].id);
      EXPECT_TRUE(state_.add_ca(ca_record(chain[i], parent, i == 0 ? nullptr : &chain[i - 1])));
      links_.emplace(chain[i].id, chain[i]);
    }
  }

  void add(StoredCa ca) { EXPECT_TRUE(state_.add_ca(std::move(ca))); }

  // A CA certificate named `subject` signed by the state's CA `id`, not
  // added to the state.
  core::Certificate child_of(const std::string& id, const std::string& subject,
                             std::optional<core::RdnSequence> issuer_name = std::nullopt) const {
    const StoredCa record =
        ca_record({subject, kChildKind, std::nullopt, subject, std::move(issuer_name)}, &state_.cas().at(id),
                  &links_.at(id));
    return core::parse_certificate_pem(*record.certificate_pem).value();
  }

  // The room below a new CA certificate that the CA signs, or the refusal's text.
  std::string room_below(const std::string& id, const std::string& subject = "new") const {
    const StoredCa& ca = state_.cas().at(id);
    auto room = path_length_room(state_, id, core::parse_certificate_pem(*ca.certificate_pem).value(),
                                 child_of(id, subject));
    return room_text(room);
  }

  // The check of a CA certificate made elsewhere, or the refusal's text.
  std::string check(const core::Certificate& certificate) const {
    auto checked = check_path_length_room(state_, certificate);
    return checked ? "" : checked.error().message();
  }

  static std::string room_text(const Result<std::optional<std::uint64_t>, CommandError>& room) {
    if (!room) return room.error().message();
    return room->has_value() ? std::to_string(**room) : "unlimited";
  }

 private:
  static constexpr AlgorithmId kChildKind = AlgorithmId::EcdsaP256;
  testing::TempDir dir_;
  ShellState state_;
  std::map<std::string, Link> links_;
};

constexpr std::optional<std::uint8_t> kNone;
constexpr AlgorithmId kP256 = AlgorithmId::EcdsaP256;
constexpr AlgorithmId kP384 = AlgorithmId::EcdsaP384;
constexpr AlgorithmId kEd25519 = AlgorithmId::Ed25519;

TEST(CaChain, RoomIsTheLeastThatAnyCertificateAboveLeaves) {
  struct Case {
    std::vector<Link> chain;  // from the top; the room is asked below the last
    std::string room;
  };
  const Case cases[] = {
      {{{"root", kP256, kNone}}, "unlimited"},
      {{{"root", kP256, 1}}, "0"},
      {{{"root", kP256, 0}}, "Invalid argument: CA 'root' may not sign a CA certificate: its pathLenConstraint is 0"},
      {{{"root", kP256, kNone}, {"int", kP384, 0}},
       "Invalid argument: CA 'int' may not sign a CA certificate: its pathLenConstraint is 0"},
      {{{"root", kP256, 1}, {"int", kP384, kNone}},
       "Invalid argument: CA 'int' may not sign a CA certificate: the pathLenConstraint 1 of CA 'root' allows no "
       "further CA below 'int'"},
      {{{"root", kP256, kNone}, {"int", kP384, 2}, {"sub", kEd25519, 5}}, "0"},
      {{{"root", kP256, 3}, {"int", kP384, kNone}, {"sub", kEd25519, kNone}}, "0"},
      {{{"root", kP256, 4}, {"int", kP384, kNone}, {"sub", kEd25519, 9}}, "1"},
      {{{"root", kP256, 2}, {"int", kP384, kNone}, {"sub", kEd25519, 9}},
       "Invalid argument: CA 'sub' may not sign a CA certificate: the pathLenConstraint 2 of CA 'root' allows no "
       "further CA below 'sub'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.room));
    const ChainState state(c.chain);
    EXPECT_EQ(state.room_below(c.chain.back().id), c.room);
  }
}

// An ancestor is the CA whose key signed the certificate below, as a
// verifier finds it: a CA of the same name with another key is no ancestor.
TEST(CaChain, AncestorsAreFoundByNameAndSignature) {
  ChainState state({{"root", kP256, kNone}, {"int", kP384, kNone}});
  StoredCa impostor = ca_record({"root", kEd25519, 0}, nullptr, nullptr);
  impostor.id = "a-same-name";  // before "root" in the state's order
  state.add(impostor);
  EXPECT_EQ(state.room_below("int"), "unlimited");
}

// A certificate whose subject is its issuer's takes no room below the
// constraints above it, whether it is the one being signed or an ancestor.
// Where only that lets the new one through, a warning says so.
TEST(CaChain, SelfIssuedCertificatesTakeNoRoom) {
  auto warning = [](const std::string& id) {
    return "Warning: " + id +
           " may sign this CA certificate only because it is self-issued (RFC 5280 6.1.4 (l)); some verifiers "
           "count it and refuse the certificates below it\n";
  };
  struct Case {
    std::vector<Link> chain;  // from the top; the new certificate is signed by the last
    std::string subject;      // of the new certificate
    std::string room;
    std::string warning;
  };
  const Case cases[] = {
      {{{"root", kP256, kNone}, {"int", kP384, 0}}, "int", "0", warning("int")},
      {{{"root", kP256, 1}, {"int", kP384, kNone}}, "int", "0", warning("int")},
      {{{"root", kP256, kNone}, {"int", kP384, 1}}, "int", "1", ""},
      {{{"root", kP256, 2}, {"int", kP384, kNone}, {"int-2", kEd25519, kNone, "int"}}, "new", "0", ""},
      {{{"root", kP256, 1}, {"int", kP384, kNone}, {"int-2", kEd25519, kNone, "int"}},
       "new",
       "Invalid argument: CA 'int-2' may not sign a CA certificate: the pathLenConstraint 1 of CA 'root' allows no "
       "further CA below 'int-2'",
       ""},
      {{{"root", kP256, 1}, {"int", kP384, kNone}, {"int-2", kEd25519, kNone, "int"}}, "int", "0", warning("int-2")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.chain.back().id + " signs " + c.subject);
    const ChainState state(c.chain);
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(state.room_below(c.chain.back().id, c.subject), c.room);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.warning);
  }
  // A certificate made elsewhere gets the same warning.
  const ChainState state({{"root", kP256, kNone}, {"int", kP384, 0}});
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(state.check(state.child_of("int", "int")), "");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), warning("int"));
}

// An issuer's name matches a subject as verifiers compare names: the string
// type, case and runs of white space do not matter, on every step of the
// walk: finding the issuer of a certificate made elsewhere, finding an
// ancestor, and telling a self-issued certificate.
TEST(CaChain, NamesAreComparedAsVerifiersCompareThem) {
  const ChainState state({{"root", kP256, kNone}, {"int", kP384, 0, "Issuing CA"}});
  const std::string int_refuses =
      "Invalid argument: CA 'int' may not sign a CA certificate: its pathLenConstraint is 0";
  const struct {
    std::string issuer;  // written as a UTF8String
    std::string refusal;
  } issuers[] = {
      {"Issuing CA", int_refuses},
      {"ISSUING   ca", int_refuses},
      {" issuing ca ", int_refuses},
      // Another name: the state holds no issuer of it, so nothing is checked.
      {"Issuing CA 2", ""},
  };
  for (const auto& i : issuers) {
    SCOPED_TRACE(i.issuer);
    EXPECT_EQ(state.check(state.child_of("int", "imported", utf8_name(i.issuer))), i.refusal);
  }

  // The intermediate's own issuer name re-encoded: the root is still its ancestor.
  const ChainState reencoded_above({{"root", kP256, 1}, {"int", kP384, kNone, "int", utf8_name("ROOT")}});
  EXPECT_EQ(reencoded_above.room_below("int"),
            "Invalid argument: CA 'int' may not sign a CA certificate: the pathLenConstraint 1 of CA 'root' allows "
            "no further CA below 'int'");

  // Its own name in other case and spacing: a rollover, which takes no room.
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(state.room_below("int", "ISSUING  ca"), "0");
  EXPECT_NE(::testing::internal::GetCapturedStderr(), "");
}

// A CA certificate made elsewhere is judged below its issuer, found among
// the state's CAs by name and signature; one whose issuer the state does
// not hold passes unchecked.
TEST(CaChain, ImportedCertificatesAreCheckedBelowTheIssuerTheStateHolds) {
  const ChainState no_room({{"root", kP256, kNone}, {"int", kP384, 0}});
  const ChainState root_constrains({{"root", kP256, 1}, {"int", kP384, kNone}});
  const ChainState room({{"root", kP256, kNone}, {"int", kP384, 1}});
  // The same names, the intermediate with another key.
  const ChainState elsewhere({{"root", kP256, kNone}, {"int", kEd25519, 0}});
  EXPECT_EQ(no_room.check(no_room.child_of("int", "imported")),
            "Invalid argument: CA 'int' may not sign a CA certificate: its pathLenConstraint is 0");
  EXPECT_EQ(root_constrains.check(root_constrains.child_of("int", "imported")),
            "Invalid argument: CA 'int' may not sign a CA certificate: the pathLenConstraint 1 of CA 'root' allows no "
            "further CA below 'int'");
  EXPECT_EQ(room.check(room.child_of("int", "imported")), "");
  EXPECT_EQ(no_room.check(elsewhere.child_of("int", "imported")), "");
}

TEST(CaChain, WarningWhereThePathLengthAskedForExceedsTheRoom) {
  struct Case {
    std::optional<std::uint8_t> requested;
    std::optional<std::uint64_t> room;
    const char* warning;
  };
  const Case cases[] = {
      {2, 0, "Warning: path length 2 exceeds what int\\x1b[2J allows (0); verifiers apply 0 below the certified CA\n"},
      {kNone, 1, "Warning: path length unlimited exceeds what int\\x1b[2J allows (1); verifiers apply 1 below the certified CA\n"},
      {1, 1, ""},
      {0, 3, ""},
      {kNone, std::nullopt, ""},
      {255, std::nullopt, ""},
  };
  for (const Case& c : cases) {
    ::testing::internal::CaptureStderr();
    warn_if_path_length_exceeds(c.requested, c.room, "int\x1b[2J");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.warning);
  }
}

}  // namespace
}  // namespace grelk::shell
