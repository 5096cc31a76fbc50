#include "shell/terminal/completer.h"

#include <gtest/gtest.h>

namespace grelk::shell {
namespace {

using Words = std::vector<std::string>;

const Words kAllCommands = {"ca", "cert", "crl", "ceremony", "help", "status", "version", "exit", "quit"};
const Words kReasons = {"unspecified", "keyCompromise", "caCompromise", "affiliationChanged", "superseded",
                        "cessationOfOperation"};

struct CompleteCase {
  std::string line;
  Words expected;
};

TEST(GrelkCompleter, CompletesByPositionAndPrefix) {
  GrelkCompleter completer({"root-ca", "issuing-1"});
  const CompleteCase cases[] = {
      {"", kAllCommands},
      {"c", {"ca", "cert", "crl", "ceremony"}},
      {"ce", {"cert", "ceremony"}},
      {"x", {}},
      {"CA", {}},
      {"   ", {}},
      {"\t", kAllCommands},
      {"ca ", {"list", "show", "init"}},
      {"crl ", {"generate", "show", "export"}},
      {"cert ", {"list", "show", "issue", "revoke"}},
      {"ceremony ", {"plan", "execute", "verify", "approve"}},
      {"help ", {"ca", "cert", "crl", "ceremony"}},
      {"backup ", {}},
      {"db ", {}},
      {"ca s", {"show"}},
      {"ca show ", {"root-ca", "issuing-1"}},
      {"ca show r", {"root-ca"}},
      {"crl generate ", {"root-ca", "issuing-1"}},
      {"crl export i", {"issuing-1"}},
      {"crl import ", {}},
      {"cert list ", {"--ca"}},
      {"cert list --", {"--ca"}},
      {"cert list --ca ", {}},
      {"cert revoke ", kReasons},
      {"cert revoke k", {"keyCompromise"}},
      {"cert revoke 001 ", {}},
      {"cert revoke 001 k", {}},
      {"ca show root-ca extra", {}},
      {"ca\xC2\xA0", {"ca"}},  // a no-break space is white space but not a trailing space
  };
  for (const auto& c : cases) {
    EXPECT_EQ(completer.complete_command(c.line, c.line.size()), c.expected) << '"' << c.line << '"';
  }
}

TEST(GrelkCompleter, OnlyTheTextBeforeTheCursorCounts) {
  GrelkCompleter completer({});
  EXPECT_EQ(completer.complete_command("ca show", 2), (Words{"ca"}));
  EXPECT_EQ(GrelkCompleter::completion_start("ca show", 2), 0u);
  EXPECT_EQ(completer.complete_command("ca show", 3), (Words{"list", "show", "init"}));
  EXPECT_EQ(GrelkCompleter::completion_start("ca show", 3), 3u);
}

TEST(GrelkCompleter, StartsAfterTheWholeMultiByteWhiteSpace) {
  EXPECT_EQ(GrelkCompleter::completion_start("ca\xC2\xA0sh", 6), 4u);
  EXPECT_EQ(GrelkCompleter::completion_start("ca\xE3\x80\x80", 5), 5u);
  EXPECT_EQ(GrelkCompleter::completion_start("status", 6), 0u);
}

TEST(GrelkCompleter, HintsTheRestOfASingleLongerCandidate) {
  GrelkCompleter one_ca({"root-ca"});
  struct {
    std::string line;
    std::optional<std::string> hint;
  } cases[] = {
      {"ver", "sion"}, {"q", "uit"},       {"c", std::nullopt},         {"status", std::nullopt},
      {"", std::nullopt}, {"ca show ", "root-ca"}, {"ca show ro", "ot-ca"}, {"cert revoke k", "eyCompromise"},
  };
  for (const auto& c : cases) EXPECT_EQ(one_ca.hint(c.line, c.line.size()), c.hint) << c.line;
  EXPECT_EQ(one_ca.hint("ver", 2), std::nullopt);  // cursor not at the end
}

}  // namespace
}  // namespace grelk::shell
