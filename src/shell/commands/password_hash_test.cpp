// test-labels: interop
// Argon2 PHC hashes made by the argon2 command-line tool and by
// python3-argon2 verify with the variant, version, parameters and length they
// carry; a hash without a version field is version 19.

#include "shell/commands/password_hash.h"

#include <gtest/gtest.h>

#include <string>

#include "testing/testing.h"

namespace grelk::shell {
namespace {

std::string strip_newline(std::string text) {
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

// argon2 SALT [-i|-d|-id] ... -e, the password on standard input.
std::string argon2_tool(const std::string& password, std::vector<std::string> options) {
  // The argon2 tool takes the salt as its first argument, then the options; -e asks for the
  // encoded PHC string.
  std::vector<std::string> argv = {"argon2", "salt-of-the-test"};
  argv.insert(argv.end(), options.begin(), options.end());
  argv.push_back("-e");
  auto result = testing::run(argv, password);
  EXPECT_EQ(result.status, 0) << result.err;
  // The tool ends its output with a newline, which parse would otherwise take into the hash field.
  return strip_newline(result.out);
}

std::string python_argon2(const std::string& password) {
  // The Python hasher uses its own parameters (t=1, 512 KiB, 3 lanes, 20-byte hash), so lengths
  // and lanes differ from the tool's.
  auto result = testing::run({"/usr/bin/python3", "-c",
                              "import sys, argon2\n"
                              "print(argon2.PasswordHasher(time_cost=1, memory_cost=512, parallelism=3, hash_len=20)"
                              ".hash(sys.stdin.read()))"},
                             password);
  EXPECT_EQ(result.status, 0) << result.err;
  return strip_newline(result.out);
}

std::string without(std::string text, const std::string& part) {
  const std::size_t at = text.find(part);
  // A missing part is reported as a failure, but the text comes back unchanged so the test can go
  // on.
  EXPECT_NE(at, std::string::npos) << text;
  if (at != std::string::npos) text.erase(at, part.size());
  return text;
}

bool verifies(const std::string& phc, const std::string& password) {
  auto hash = PasswordHash::parse(phc);
  // A parse failure counts as a test failure here, so strings passed in must parse and be refused
  // only by verify.
  EXPECT_TRUE(hash) << phc << ": " << hash.error();
  return hash && hash->verify(password);
}

TEST(PasswordHash, VerifiesWhatIndependentToolsHash) {
  // The check mark puts bytes outside ASCII into the password, and they reach Argon2 as they are.
  const std::string password = "correct horse ✓";
  const std::string id19 = argon2_tool(password, {"-id", "-t", "2", "-m", "8", "-p", "2"});
  // -v 10 asks for the older version, which the tool writes as v=16, as the assertion below
  // checks.
  const std::string i16 = argon2_tool(password, {"-i", "-v", "10", "-t", "1", "-m", "8", "-l", "16"});
  // -k gives memory in KiB directly, and -l 64 asks for a 64-byte hash.
  const std::string d19 = argon2_tool(password, {"-d", "-t", "1", "-k", "300", "-p", "3", "-l", "64"});
  ASSERT_EQ(id19.substr(0, 16), "$argon2id$v=19$m");
  ASSERT_EQ(i16.substr(0, 15), "$argon2i$v=16$m");

  struct Case {
    std::string hash;
    bool right;  // the right password verifies
  };
  // The last case drops "v=19" but keeps its '$', leaving an empty field that parse takes as the
  // salt and refuses.
  const Case cases[] = {
      {id19, true},
      {i16, true},
      {d19, true},
      {python_argon2(password), true},
      // No version field: version 19, so a version-19 hash still verifies
      // and a version-16 hash no longer does.
      {without(id19, "$v=19"), true},
      {without(i16, "$v=16"), false},
      {without(id19, "v=19") /* empty field */, false},
  };
  for (const Case& c : cases) {
    auto hash = PasswordHash::parse(c.hash);
    // A parse failure is accepted only for a case whose right password must not verify.
    if (!hash) {
      EXPECT_FALSE(c.right) << c.hash;
      continue;
    }
    EXPECT_EQ(hash->verify(password), c.right) << c.hash;
    // Every parsed case must also refuse a prefix of the password and the empty password.
    EXPECT_FALSE(hash->verify("correct horse")) << c.hash;
    EXPECT_FALSE(hash->verify("")) << c.hash;
  }
}

TEST(PasswordHash, UnsupportedHashesNeverVerify) {
  const std::string password = "pw";
  const std::string good = argon2_tool(password, {"-id", "-t", "1", "-m", "8"});
  ASSERT_TRUE(verifies(good, password));
  // Everything from "$m=" onward: parameters, salt and hash, reused below under other identifiers
  // and versions.
  const std::string tail = good.substr(good.find("$m="));  // "$m=256,t=1,p=1$salt$hash"
  for (const std::string& phc : {
           "$argon2x$v=19" + tail,                                                          // no such variant
           "$scrypt$v=19" + tail,                                                           //
           "$argon2id$v=18" + tail,                                                         // no such version
           without(good, ",p=1"),                                                           // a parameter missing
           std::string(good).insert(good.find(",t="), ",keyid=abc"),                        // an unknown parameter
           good.substr(0, good.rfind('$')),                                                 // no hash
           "$argon2id$v=19$m=256,t=0,p=1" + good.substr(good.find("$", good.find("p=1"))),  // bad cost
       }) {
    EXPECT_FALSE(verifies(phc, password)) << phc;
  }
}

TEST(PasswordHash, MalformedStringsAreRefusedWithTheReason) {
  struct Case {
    std::string phc;
    std::string error;
  };
  // Each string fails at a different check of parse, in the order parse makes them, and the
  // expected text is its exact error message.
  const Case cases[] = {
      {"", "password hash must start with '$'"},
      {"argon2id$v=19$m=8,t=1,p=1$c2FsdHNhbHQ$aGFzaGhhc2g", "password hash must start with '$'"},
      {"$", "invalid algorithm identifier"},
      {"$Argon2id$v=19", "invalid algorithm identifier"},
      {"$argon2id$v=019$m=8", "invalid version"},
      {"$argon2id$v=4294967296", "invalid version"},
      {"$argon2id$v=19$m=8,t=1,m=9$c2FsdHNhbHQ", "duplicate parameter: m"},
      {"$argon2id$v=19$m=,t=1$c2FsdHNhbHQ", "invalid parameter: m="},
      {"$argon2id$v=19$m=8,t=1,p=1$c2Fsd*NhbHQ$aGFzaGhhc2g", "invalid salt"},
      {"$argon2id$v=19$m=8,t=1,p=1$c2FsdHNhbHQ=$aGFzaGhhc2g", "invalid salt"},
      {"$argon2id$v=19$m=8,t=1,p=1$c2FsdHNhbHQ$a", "invalid hash"},
      {"$argon2id$v=19$m=8,t=1,p=1$c2FsdHNhbHQ$aGFzaGhhc2g$more", "too many fields"},
  };
  for (const Case& c : cases) {
    auto hash = PasswordHash::parse(c.phc);
    // ASSERT stops at a string that parses, since reading its error() would be meaningless.
    ASSERT_FALSE(hash) << c.phc;
    EXPECT_EQ(hash.error(), c.error) << c.phc;
  }
}

}  // namespace
}  // namespace grelk::shell
