/*
 * Tests nameConstraints DER byte by byte: which of [0] and [1] appear, and that DNS subtrees come
 * before directory subtrees. The tests also cover how directory texts are split, trimmed and
 * filtered by prefix, and the exact refusal text for each kind of invalid DNS constraint,
 * including which list is checked first.
 */
#include "core/cert/extensions/name_constraints.h"

#include <gtest/gtest.h>

#include "testing/testing.h"

namespace grelk::core {
namespace {

using grelk::testing::from_hex;
using grelk::testing::to_hex;

// Hex of a text's raw bytes.
std::string hex_of(std::string_view text) { return to_hex(as_bytes(text)); }
// Normalises spaced hex so expected strings can be laid out by TLV.
std::string hex(std::string_view spaced) { return to_hex(from_hex(spaced)); }

// Worked case: ".example.com" is 12 bytes (82 0c), so the subtree is 14 (30 0e), [0] is 16 (a0 10)
// and the outer SEQUENCE is 18 (30 12).
TEST(NameConstraints, Encodings) {
  struct Case {
    const char* what;
    NameConstraints constraints;
    std::string hex;
  } cases[] = {
      {"leading dot kept", {.permitted_dns = {".example.com"}}, "3012a010300e820c" + hex_of(".example.com")},
      {"hyphen rule does not apply", {.permitted_dns = {"-a.example"}}, "3010a00e300c820a" + hex_of("-a.example")},
      {"excluded alone gives only [1]", {.excluded_dns = {"bad.example"}}, "3011a10f300d820b" + hex_of("bad.example")},
      {"directory names alone still give [0]",
       {.permitted_directory_names = {"C=DE, O= Example Org , CN=Test CA, L=Berlin"}},
       hex("303d a03b 3039 a437 3035"
           "310b 3009 0603550406 0c024445"
           "3114 3012 060355040a 0c0b 4578616d706c65204f7267"
           "3110 300e 0603550403 0c07 54657374204341")},
      {"DNS names before directory names, both permitted",
       {.permitted_dns = {"a.example"}, .permitted_directory_names = {"O="}},
       "3020a01e300b8209" + hex_of("a.example") + hex("300f a40d 300b 3109 3007 060355040a 0c00")},
      {"permitted and excluded", {.permitted_dns = {"a.b"}, .excluded_dns = {"c.d"}},
       "3012a0073005" "8203" + hex_of("a.b") + "a1073005" "8203" + hex_of("c.d")},
      {"nothing", {}, "3000"},
  };
  for (const auto& c : cases) {
    auto der = c.constraints.to_der();
    // message() is used so a failure shows the refusal text.
    ASSERT_TRUE(der) << c.what << ": " << der.error().message();
    EXPECT_EQ(to_hex(*der), c.hex) << c.what;
  }
}

// Each expected Name below is wrapped by hand in a4 and 30 headers and compared with
// encode_subtrees' output.
TEST(NameConstraints, DirectoryNameParts) {
  struct Case {
    const char* text;
    std::string name;  // the Name SEQUENCE inside the directoryName
  } cases[] = {
      {"", "3000"},
      {"L=Berlin, ST=Bavaria", "3000"},  // unknown prefixes are dropped
      {"DC=example,DC=com",
       hex("302e 3117 3015 060a0992268993f22c640119 0c07") + hex_of("example") +
           hex("3113 3011 060a0992268993f22c640119 0c03") + hex_of("com")},
      {"OU=Ops,CN=x", hex("301a 310c 300a 060355040b 0c03") + hex_of("Ops") + hex("310a 3008 0603550403 0c01 78")},
      // Unicode white space around the part and around the value is trimmed.
      {"\xE2\x80\x83" "CN=\xC2\xA0Te st\xE3\x80\x80", hex("3010 310e 300c 0603550403 0c05") + hex_of("Te st")},
      {"O=a=b", hex("300e 310c 300a 060355040a 0c03") + hex_of("a=b")},
  };
  for (const auto& c : cases) {
    Bytes name = from_hex(c.name);
    Bytes directory_name{0xa4};
    // Single-byte lengths are enough because every case here stays under 128 bytes.
    directory_name.push_back(static_cast<std::uint8_t>(name.size()));
    append(directory_name, name);
    Bytes subtree{0x30, static_cast<std::uint8_t>(directory_name.size())};
    append(subtree, directory_name);
    // Only directory names are passed, so no DNS subtree precedes them.
    EXPECT_EQ(to_hex(NameConstraints::encode_subtrees({}, {c.text})), to_hex(subtree)) << c.text;
  }
  // An empty text still produces one subtree, holding an empty Name.
  EXPECT_EQ(to_hex(NameConstraints::encode_subtrees({}, {""})), "3004a4023000");
}

TEST(NameConstraints, DnsRefusals) {
  // One character over the 63-byte label limit.
  std::string label64(64, 'a');
  struct Case {
    NameConstraints constraints;
    std::string message;
  } cases[] = {
      {{.permitted_dns = {""}}, "NameConstraints permitted DNS subtree is empty"},
      {{.excluded_dns = {""}}, "NameConstraints excluded DNS subtree is empty"},
      {{.permitted_dns = {"\xC3\xBC.example"}},
       "NameConstraints permitted DNS subtree contains non-ASCII (IA5String violation): \"\xC3\xBC.example\""},
      {{.permitted_dns = {std::string("a\0.example", 10)}},
       "NameConstraints permitted DNS subtree contains null byte: \"a\\0.example\""},
      {{.permitted_dns = {"."}}, "NameConstraints permitted DNS subtree is just a dot"},
      {{.permitted_dns = {"example.com."}}, "NameConstraints permitted DNS subtree has empty label: \"example.com.\""},
      {{.excluded_dns = {"..example.com"}}, "NameConstraints excluded DNS subtree has empty label: \"..example.com\""},
      {{.permitted_dns = {label64 + ".com"}}, "NameConstraints permitted DNS label exceeds 63 characters: \"" + label64 + "\""},
      {{.permitted_dns = {"a_b.example"}}, "NameConstraints permitted DNS label contains invalid characters: \"a_b\""},
      {{.permitted_dns = {"ok.example", "*.example"}},
       "NameConstraints permitted DNS label contains invalid characters: \"*\""},
      // Permitted names are checked first.
      {{.permitted_dns = {"."}, .excluded_dns = {""}}, "NameConstraints permitted DNS subtree is just a dot"},
  };
  for (const auto& c : cases) {
    auto der = c.constraints.to_der();
    ASSERT_FALSE(der) << c.message;
    EXPECT_EQ(der.error().kind(), Error::Kind::InvalidCertificate);
    // message() puts "Invalid certificate: " before the text built by validate_nc_dns.
    EXPECT_EQ(der.error().message(), "Invalid certificate: " + c.message);
  }
}

TEST(NameConstraints, SixtyThreeByteLabelPasses) {
  // 63 is the largest label length accepted.
  EXPECT_TRUE(validate_nc_dns(std::string(63, 'a') + ".com", "permitted"));
}

}  // namespace
}  // namespace grelk::core
