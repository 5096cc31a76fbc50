#include <fcntl.h>
#include <unistd.h>

#include <csignal>
#include <new>

#include "shell/startup.h"

int main(int argc, char** argv) {
  // A write into a closed pipe fails instead of ending the process.
  std::signal(SIGPIPE, SIG_IGN);
  // A standard descriptor closed at start would otherwise be taken by the
  // first file opened, and output meant for it would land in that file.
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) == -1) {
      int null_fd = ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
      if (null_fd >= 0 && null_fd != fd) {
        ::dup2(null_fd, fd);
        ::close(null_fd);
      }
    }
  }
  // Every failure is a value, but memory can run out in any allocation: the
  // command then fails with a word, its buffers wiped on the way out, rather
  // than the process aborting.
  try {
    return grelk::shell::run_program(argc, argv);
  } catch (const std::bad_alloc&) {
    static constexpr char kText[] = "Error: Out of memory\n";
    (void)!::write(STDERR_FILENO, kText, sizeof kText - 1);
    return 1;
  }
}
