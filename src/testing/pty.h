#pragma once
// A pseudo-terminal for tests of terminal input: keys written to the master
// side are read from the slave side, and what a program draws on the slave
// side is read back from the master side.

#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace grelk::testing {

class Pty {
 public:
  explicit Pty(unsigned short columns = 80, unsigned short rows = 24) {
    winsize size{};
    size.ws_col = columns;
    size.ws_row = rows;
    if (::openpty(&master_, &slave_, nullptr, nullptr, &size) != 0) ADD_FAILURE() << "openpty failed";
    // Raw before the keys are written, so the terminal neither echoes nor
    // holds them back as an unfinished line.
    termios mode{};
    ::tcgetattr(slave_, &mode);
    ::cfmakeraw(&mode);
    ::tcsetattr(slave_, TCSANOW, &mode);
  }
  ~Pty() {
    if (master_ >= 0) ::close(master_);
    ::close(slave_);
  }
  Pty(const Pty&) = delete;
  Pty& operator=(const Pty&) = delete;

  void type(std::string_view keys) const {
    ASSERT_EQ(::write(master_, keys.data(), keys.size()), static_cast<ssize_t>(keys.size()));
  }
  // Closes the master side: the slave side then reads end of input.
  void hang_up() {
    ::close(master_);
    master_ = -1;
  }
  // Everything drawn so far.
  std::string drawn() const {
    std::string out;
    char buffer[4096];
    pollfd entry{master_, POLLIN, 0};
    while (::poll(&entry, 1, 0) > 0 && (entry.revents & POLLIN)) {
      ssize_t n = ::read(master_, buffer, sizeof buffer);
      if (n <= 0) break;
      out.append(buffer, static_cast<std::size_t>(n));
    }
    return out;
  }
  int slave() const { return slave_; }

 private:
  int master_ = -1;
  int slave_ = -1;
};

}  // namespace grelk::testing
