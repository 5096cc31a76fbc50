// test-labels: e2e
// The interactive shell on a terminal, driven through tmux: banner, prompt,
// completion, hints, Ctrl-C, Ctrl-D and the history file.

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "support.h"

namespace grelk::e2e {
namespace {

using testing::TempDir;

std::size_t count(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// One grelk-shell in a detached tmux session on a private server.
class TerminalSession {
 public:
  TerminalSession(const TempDir& home, const std::filesystem::path& state_dir) : socket_(home / "tmux.sock") {
    std::string command = "env -u GRELK_LOG -u DATABASE_URL NO_COLOR=1 HOME=" + shell_quote(home.path().string()) +
                          " " + shell_quote(testing::shell_binary().string()) + " -s " +
                          shell_quote(state_dir.string()) + "; echo \"[exit $?]\"; sleep 60";
    auto started = tmux({"new-session", "-d", "-x", "120", "-y", "50", command});
    EXPECT_EQ(started.status, 0) << started.err;
  }
  ~TerminalSession() { tmux({"kill-server"}); }

  void keys(const std::vector<std::string>& names) {
    std::vector<std::string> args = {"send-keys", "-t", "0"};
    args.insert(args.end(), names.begin(), names.end());
    tmux(args);
  }
  void type(const std::string& text) { tmux({"send-keys", "-t", "0", "-l", text}); }

  // The whole pane, scrollback included.
  std::string screen() { return tmux({"capture-pane", "-p", "-J", "-S", "-", "-t", "0"}).out; }

  // Waits until `text` shows `times` times; returns the screen.
  std::string wait_for(const std::string& text, std::size_t times = 1) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    std::string shown;
    while (std::chrono::steady_clock::now() < deadline) {
      shown = screen();
      if (count(shown, text) >= times) return shown;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ADD_FAILURE() << "waited in vain for " << text << " (" << times << "x); screen:\n" << shown;
    return shown;
  }

 private:
  testing::CommandResult tmux(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {"tmux", "-f", "/dev/null", "-S", socket_.string()};
    argv.insert(argv.end(), args.begin(), args.end());
    return testing::run(argv);
  }

  std::filesystem::path socket_;
};

const std::string kPrompt = "grelk> ";

class Interactive : public ::testing::Test {
 protected:
  void SetUp() override {
    if (testing::run({"tmux", "-V"}).status != 0) GTEST_SKIP() << "tmux is not installed";
  }
  void with_cas(std::initializer_list<const char*> ids) {
    shell::PersistedState state;
    for (const char* id : ids) state.cas.emplace(id, make_ca(id, std::string("CA ") + id));
    write_state(state_dir(), state);
  }
  std::filesystem::path state_dir() const { return home_ / "state"; }
  std::filesystem::path history_file() const { return home_ / ".grelk_history"; }

  TempDir home_;
};

TEST_F(Interactive, BannerPromptCompletionInterruptAndEndOfInput) {
  with_cas({"issuing-ca", "root-ca"});
  // A history of the old format, readable by everyone.
  testing::write_file(history_file(), "help crl\n");
  ASSERT_EQ(::chmod(history_file().c_str(), 0644), 0);

  TerminalSession session(home_, state_dir());
  std::string screen = session.wait_for(kPrompt);
  EXPECT_NE(screen.find("  ╔═══════════════════════════════════════════════╗\n"
                        "  ║        GRELK - Certificate Authority          ║\n"
                        "  ║          Interactive Shell v0.3.0-beta.9      ║\n"
                        "  ╚═══════════════════════════════════════════════╝\n"
                        "\n"
                        "  Type 'help' for available commands.\n"
                        "\n"
                        "grelk> "),
            std::string::npos)
      << screen;

  // Tab completes the command word in place.
  session.type("versi");
  session.keys({"Tab", "Enter"});
  session.wait_for("GRELK Shell v0.3.0-beta.9");

  // Repeated Tab presses cycle through the candidates.
  session.type("help ce");
  session.keys({"Tab", "Tab", "Enter"});
  session.wait_for("Ceremony Commands:");

  // CA ids are offered after "ca show".
  session.type("ca show i");
  session.keys({"Tab"});
  session.wait_for(kPrompt + "ca show issuing-ca");

  // Ctrl-C abandons the line, prints ^C and prompts again.
  session.keys({"C-c"});
  screen = session.wait_for("^C\n" + kPrompt);

  // The loaded history is there to recall, behind this run's lines.
  session.keys({"Up", "Up", "Up"});
  session.wait_for(kPrompt + "help crl");
  session.keys({"C-c"});
  session.wait_for("^C\n" + kPrompt, 2);

  // Lines that carry a password are not recorded; a leading space neither.
  session.type("cert export 001 --pfx --password hunter2");
  session.keys({"Enter"});
  session.type(" version");
  session.keys({"Enter"});
  session.wait_for("GRELK Shell v0.3.0-beta.9", 2);

  session.keys({"C-d"});
  screen = session.wait_for("[exit 0]");
  EXPECT_NE(screen.find("Goodbye!\n[exit 0]"), std::string::npos) << screen;

  // The interrupted line is not recorded either.
  EXPECT_EQ(testing::read_file(history_file()), "#V2\nhelp crl\nversion\nhelp ceremony\n");
  struct stat st {};
  ASSERT_EQ(::stat(history_file().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(Interactive, HintsTheSingleCandidateAndTheRightArrowTakesIt) {
  with_cas({"root-ca"});
  TerminalSession session(home_, state_dir());
  session.wait_for(kPrompt);

  session.type("ver");
  session.wait_for(kPrompt + "version");  // "sion" shown after the cursor
  session.keys({"Right", "Enter"});
  session.wait_for("GRELK Shell v0.3.0-beta.9");

  session.type("ca show ");
  session.wait_for(kPrompt + "ca show root-ca");
  // A typed letter that no candidate starts with clears the hint.
  session.type("x");
  std::string screen = session.wait_for(kPrompt + "ca show x");
  EXPECT_EQ(screen.find(kPrompt + "ca show xoot-ca"), std::string::npos) << screen;
  EXPECT_EQ(screen.find("ca show root-ca"), std::string::npos) << screen;
  session.keys({"C-c"});
  session.wait_for("^C");

  session.type("exit");
  session.keys({"Enter"});
  screen = session.wait_for("[exit 0]");
  EXPECT_NE(screen.find(kPrompt + "exit\nGoodbye!\n"), std::string::npos) << screen;
  EXPECT_EQ(testing::read_file(history_file()), "#V2\nversion\nexit\n");
}

}  // namespace
}  // namespace grelk::e2e
