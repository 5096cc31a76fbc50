#include <gtest/gtest.h>
#include <openssl/pem.h>

#include "core/encoding/base64.h"
#include "core/encoding/hex.h"
#include "core/encoding/pem.h"
#include "core/ossl.h"
#include "testing/testing.h"

#include <optional>

namespace grelk {
namespace {

TEST(Hex, RoundTripAndRefusals) {
  Bytes data = {0x00, 0xab, 0xff};
  EXPECT_EQ(hex::encode(data), "00abff");
  EXPECT_EQ(hex::encode_upper(data), "00ABFF");
  EXPECT_EQ(*hex::decode("00ABff"), data);
  EXPECT_FALSE(hex::decode("abc"));
  EXPECT_FALSE(hex::decode("zz"));
}

TEST(Base64, Rfc4648Vectors) {
  struct Case {
    const char* plain;
    const char* encoded;
  } cases[] = {{"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="},
               {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}};
  for (const auto& c : cases) {
    EXPECT_EQ(base64::encode(as_bytes(c.plain)), c.encoded);
    auto back = base64::decode(c.encoded);
    ASSERT_TRUE(back) << c.encoded;
    EXPECT_EQ(as_text(*back), c.plain);
  }
  for (const char* bad : {"Zg=", "Z===", "Zg==Zg==", "Zm9v!A==", "Zm=v"}) EXPECT_FALSE(base64::decode(bad)) << bad;
}

TEST(Base64, UrlSafeWithoutPadding) {
  Bytes data = {0xfb, 0xff, 0xfe};
  EXPECT_EQ(base64::encode(data), "+//+");
  EXPECT_EQ(base64::encode_url(data), "-__-");
  EXPECT_EQ(base64::encode_url(as_bytes("f")), "Zg");
  EXPECT_EQ(*base64::decode_url("-__-"), data);
  EXPECT_EQ(as_text(*base64::decode_url("Zg")), "f");
  EXPECT_FALSE(base64::decode_url("Zg=="));
  EXPECT_FALSE(base64::decode_url("+//+"));
}

TEST(Pem, LineStylesOfEachFormat) {
  Bytes der(49, 0x41);  // 68 Base64 characters: one full line and one of 4
  std::string body1(64, 'Q');
  std::string b64 = base64::encode(der);
  std::string line1 = b64.substr(0, 64), line2 = b64.substr(64);
  EXPECT_EQ(pem::encode("PRIVATE KEY", der, pem::LineStyle::kKey),
            "-----BEGIN PRIVATE KEY-----\n" + line1 + "\n" + line2 + "\n-----END PRIVATE KEY-----\n");
  EXPECT_EQ(pem::encode("CERTIFICATE", der, pem::LineStyle::kCertificate),
            "-----BEGIN CERTIFICATE-----\r\n" + line1 + "\r\n" + line2 + "\r\n-----END CERTIFICATE-----\r\n");
  EXPECT_EQ(pem::encode("X509 CRL", der, pem::LineStyle::kCrl),
            "-----BEGIN X509 CRL-----\n" + line1 + "\n" + line2 + "\n-----END X509 CRL-----");
}

// The lines OpenSSL's own PEM writer makes, at every line boundary; the
// other two styles differ only in their line ends.
TEST(Pem, EncodesAsOpensslsPemWriter) {
  for (const std::size_t size : {0, 1, 2, 3, 47, 48, 49, 95, 96, 97, 1000}) {
    Bytes der(size);
    for (std::size_t i = 0; i < size; ++i) der[i] = static_cast<std::uint8_t>(i * 37 + 11);
    ossl::Bio bio(BIO_new(BIO_s_mem()));
    // It counts the Base64 it wrote: nothing for no bytes.
    ASSERT_EQ(PEM_write_bio(bio.get(), "X509 CRL", "", der.data(), static_cast<long>(size)) > 0, size > 0);
    char* data = nullptr;
    const std::string openssl(data, static_cast<std::size_t>(BIO_get_mem_data(bio.get(), &data)));
    EXPECT_EQ(pem::encode("X509 CRL", der, pem::LineStyle::kKey), openssl) << size;
    std::string crlf;
    for (const char c : openssl) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
    EXPECT_EQ(pem::encode("X509 CRL", der, pem::LineStyle::kCertificate), crlf) << size;
    EXPECT_EQ(pem::encode("X509 CRL", der, pem::LineStyle::kCrl), openssl.substr(0, openssl.size() - 1)) << size;
  }
}

TEST(Pem, ParsesBlocksWithEitherLineEnding) {
  Bytes a = {1, 2, 3}, b = {4, 5};
  std::string text = "junk\n" + pem::encode("CERTIFICATE", a, pem::LineStyle::kCertificate) +
                     pem::encode("X509 CRL", b, pem::LineStyle::kCrl);
  auto parsed = pem::parse(text);
  ASSERT_EQ(parsed.error, "");
  ASSERT_EQ(parsed.blocks.size(), 2u);
  EXPECT_EQ(parsed.blocks[0].label, "CERTIFICATE");
  EXPECT_EQ(parsed.blocks[0].der, a);
  EXPECT_EQ(parsed.blocks[1].der, b);
  // Each block's place in the text: its lines with their line ends.
  auto block_text = [&](const pem::Block& block) {
    return text.substr(block.text_begin, block.text_end - block.text_begin);
  };
  EXPECT_EQ(block_text(parsed.blocks[0]), pem::encode("CERTIFICATE", a, pem::LineStyle::kCertificate));
  EXPECT_EQ(block_text(parsed.blocks[1]), pem::encode("X509 CRL", b, pem::LineStyle::kCrl));
  auto indented = pem::parse("x\n  -----BEGIN A-----\nAQID\n-----END A-----  \r\ntail");
  ASSERT_EQ(indented.blocks.size(), 1u);
  EXPECT_EQ(indented.blocks[0].text_begin, 2u);
  EXPECT_EQ(indented.blocks[0].text_end, 46u);
  EXPECT_EQ(*pem::decode_first(text, "X509 CRL"), b);
  EXPECT_FALSE(pem::decode_first(text, "PRIVATE KEY"));
}

// The first block alone is the first of all blocks: a "-----BEGIN " or
// "-----END " inside another line frames no block, and nothing after the
// first block's END line is read.
TEST(Pem, TheFirstBlockIsTheFirstOfAllBlocks) {
  const Bytes a = {1, 2, 3}, b = {4, 5};
  const std::string block_a = pem::encode("CERTIFICATE", a, pem::LineStyle::kCertificate);
  const std::string block_b = pem::encode("X509 CRL", b, pem::LineStyle::kCrl);
  const std::string texts[] = {
      block_a + block_b,
      "Paste between -----BEGIN CERTIFICATE----- and -----END CERTIFICATE-----:\n" + block_a,
      "notes -----BEGIN X\nmore -----END X\n" + block_a + "-----BEGIN B-----\n!!\n",
  };
  for (const std::string& text : texts) {
    const pem::ParseResult first = pem::parse_first(text);
    ASSERT_EQ(first.error, "") << text;
    ASSERT_EQ(first.blocks.size(), 1u) << text;
    EXPECT_EQ(first.blocks[0].der, a) << text;
    EXPECT_EQ(text.substr(first.blocks[0].text_begin, first.blocks[0].text_end - first.blocks[0].text_begin), block_a);
    EXPECT_EQ(pem::decode_first_block(text), a) << text;
  }
}

TEST(Pem, RefusesBrokenBlocks) {
  struct Case {
    const char* text;
    const char* error;
  } cases[] = {
      {"-----BEGIN A-----\nAQID\n-----END B-----\n", "END label \"B\" does not match BEGIN label \"A\""},
      {"-----BEGIN A-----\nAQID\n", "missing END line for PEM block \"A\""},
      {"-----BEGIN A-----\nAQ!D\n-----END A-----\n", "invalid Base64 in PEM block \"A\""},
      {"-----BEGIN A-----\nProc-Type: 4,ENCRYPTED\nAQID\n-----END A-----\n",
       "PEM headers are not supported in block \"A\""},
  };
  for (const auto& c : cases) EXPECT_EQ(pem::parse(c.text).error, c.error) << c.text;
}

// One reader decodes text after text into the same memory; it reads the
// first block only, and only under the label asked for. Asked for the first
// bytes alone, it refuses what it refuses whole, damage far from those bytes
// included, and gives the same bytes and the whole DER's size.
TEST(Pem, BlockReaderDecodesTheFirstBlockOfEachText) {
  Bytes long_der(200, 0x5a);
  long_der[0] = 0x30;
  const std::string crlf = pem::encode("CERTIFICATE", long_der, pem::LineStyle::kCertificate);
  std::string lf = pem::encode("CERTIFICATE", long_der, pem::LineStyle::kKey);
  // The last Base64 line of `lf` changed.
  const auto last_line = [&](const std::string& replacement) {
    const std::size_t end = lf.rfind("\n-----END");
    const std::size_t begin = lf.rfind('\n', end - 1) + 1;
    return lf.substr(0, begin) + replacement + lf.substr(end);
  };
  ASSERT_EQ(last_line("WlpaWlpaWlo="), lf);
  struct Case {
    std::string text;
    std::optional<Bytes> der;
  } cases[] = {
      {crlf, long_der},
      {"junk\n" + lf + pem::encode("CERTIFICATE", Bytes{1}, pem::LineStyle::kKey), long_der},
      {"  -----BEGIN CERTIFICATE-----  \nAQID\n-----END CERTIFICATE-----", Bytes{1, 2, 3}},
      {"-----BEGIN CERTIFICATE-----\nAQ==\n-----END CERTIFICATE-----\n", Bytes{1}},
      {"-----BEGIN CERTIFICATE-----\nAQI\n=\n\n-----END CERTIFICATE-----\n", Bytes{1, 2}},
      {last_line("WlpaWlpaWlo!"), std::nullopt},
      {last_line("WlpaWlpaWl=o"), std::nullopt},
      {last_line("WlpaWlpaWlo"), std::nullopt},
      {last_line("WlpaWlpaW==="), std::nullopt},
      {last_line("WlpaWlpaWlo=\nAAAA"), std::nullopt},
      {last_line("WlpaWlpaWlo=\n-----END X509 CRL-----"), std::nullopt},
      {"-----BEGIN CERTIFICATE-----\nAQ=\n=A\n-----END CERTIFICATE-----\n", std::nullopt},
      // A line end 64 characters on does not make a line of them.
      {"-----BEGIN CERTIFICATE-----\nAQID\n-----END CERTIFICATE-----\n" + std::string(33, 'A') + "\n", Bytes{1, 2, 3}},
      {"-----BEGIN CERTIFICATE-----\n" + lf.substr(28, 64) + " \r\r\n-----END CERTIFICATE-----",
       Bytes(long_der.begin(), long_der.begin() + 48)},
      {pem::encode("X509 CRL", Bytes{1}, pem::LineStyle::kCrl) + lf, std::nullopt},
      {"-----BEGIN CERTIFICATE-----\nAQID\n", std::nullopt},
      {"-----BEGIN CERTIFICATE-----\nAQ!D\n-----END CERTIFICATE-----\n", std::nullopt},
      {"-----BEGIN CERTIFICATE-----\nAQID\n-----END X509 CRL-----\n", std::nullopt},
      {"-----BEGIN CERTIFICATE-----\nProc-Type: 4,ENCRYPTED\nAQID\n-----END CERTIFICATE-----\n", std::nullopt},
      {"no block at all", std::nullopt},
  };
  pem::BlockReader reader;
  for (const auto& c : cases) {
    const auto der = reader.first(c.text, "CERTIFICATE");
    ASSERT_EQ(der.has_value(), c.der.has_value()) << c.text;
    if (der) {
      EXPECT_EQ(hex::encode(*der), hex::encode(*c.der)) << c.text;
    }
    for (const std::size_t wanted : {0, 1, 2, 3, 4, 50, 1000}) {
      const auto prefix = reader.first_prefix(c.text, "CERTIFICATE", wanted);
      ASSERT_EQ(prefix.has_value(), c.der.has_value()) << c.text << " for " << wanted;
      if (!prefix) continue;
      EXPECT_EQ(prefix->size, c.der->size()) << c.text;
      ASSERT_GE(prefix->der.size(), std::min(wanted, c.der->size())) << c.text << " for " << wanted;
      ASSERT_LE(prefix->der.size(), c.der->size()) << c.text << " for " << wanted;
      EXPECT_EQ(hex::encode(prefix->der), hex::encode(ByteView(*c.der).first(prefix->der.size())))
          << c.text << " for " << wanted;
    }
  }
}

}  // namespace
}  // namespace grelk
