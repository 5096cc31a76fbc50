#pragma once
// Runs grelk-shell on a pseudo-terminal, as an operator at a terminal would:
// wait for a text on the screen, then type keys. Every wait is bounded.

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testing/testing.h"

namespace grelk::e2e {

class PtySession {
 public:
  // `launcher`: words that run the binary, such as a wrapper script with its
  // arguments (its first word a path); the binary and `args` follow them.
  explicit PtySession(const std::vector<std::string>& args, const std::vector<std::string>& launcher = {}) {
    winsize size{};
    size.ws_col = 120;
    size.ws_row = 40;
    pid_ = ::forkpty(&master_, nullptr, nullptr, &size);
    if (pid_ == 0) {
      std::vector<std::string> words = launcher;
      words.push_back(testing::shell_binary().string());
      words.insert(words.end(), args.begin(), args.end());
      std::vector<char*> argv;
      for (auto& word : words) argv.push_back(word.data());
      argv.push_back(nullptr);
      ::unsetenv("GRELK_LOG");
      ::unsetenv("CLICOLOR_FORCE");
      ::setenv("NO_COLOR", "1", 1);
      ::setenv("TERM", "xterm", 1);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    if (pid_ < 0) ADD_FAILURE() << "forkpty failed";
  }
  ~PtySession() {
    if (pid_ > 0 && status_ < 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (master_ >= 0) ::close(master_);
  }
  PtySession(const PtySession&) = delete;
  PtySession& operator=(const PtySession&) = delete;

  // Reads the screen until `text` appears after what earlier waits consumed.
  bool wait_for(const std::string& text, std::chrono::seconds limit = std::chrono::seconds(120)) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      auto found = screen_.find(text, consumed_);
      if (found != std::string::npos) {
        consumed_ = found + text.size();
        return true;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0 || !read_some(static_cast<int>(left.count()))) {
        ADD_FAILURE() << "no \"" << text << "\" on the screen:\n" << screen_;
        return false;
      }
    }
  }

  // As wait_for, but false without a failure when the program ends before
  // `text` appears.
  bool wait_for_unless_ended(const std::string& text, std::chrono::seconds limit = std::chrono::seconds(120)) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (bool ended = false;;) {
      auto found = screen_.find(text, consumed_);
      if (found != std::string::npos) {
        consumed_ = found + text.size();
        return true;
      }
      if (ended) return false;
      siginfo_t info{};
      if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid != 0) {
        // What it wrote before it ended is read first.
        while (read_some(50)) {
        }
        ended = true;
        continue;
      }
      if (std::chrono::steady_clock::now() >= deadline) {
        ADD_FAILURE() << "neither \"" << text << "\" on the screen nor the end of the program:\n" << screen_;
        return false;
      }
      read_some(100);
    }
  }

  void type(std::string_view keys) {
    ASSERT_EQ(::write(master_, keys.data(), keys.size()), static_cast<ssize_t>(keys.size()));
  }

  // Waits for the program to end and returns its exit status (-1 on time-out).
  int finish(std::chrono::seconds limit = std::chrono::seconds(120)) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      read_some(100);
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        while (read_some(50)) {
        }
        status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        return status_;
      }
    }
    ADD_FAILURE() << "the shell did not end:\n" << screen_;
    return -1;
  }

  const std::string& screen() const { return screen_; }
  pid_t pid() const { return pid_; }

 private:
  bool read_some(int timeout_ms) {
    pollfd entry{master_, POLLIN, 0};
    if (::poll(&entry, 1, timeout_ms) <= 0) return false;
    char buffer[4096];
    ssize_t n = ::read(master_, buffer, sizeof buffer);
    if (n <= 0) return false;
    screen_.append(buffer, static_cast<std::size_t>(n));
    return true;
  }

  pid_t pid_ = -1;
  int master_ = -1;
  int status_ = -1;
  std::string screen_;
  std::size_t consumed_ = 0;
};

}  // namespace grelk::e2e
