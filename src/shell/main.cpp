#include <fcntl.h>
#include <unistd.h>

#include <csignal>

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
  return grelk::shell::run_program(argc, argv);
}
