#include <fcntl.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <exception>
#include <new>

#include "shell/startup.h"

namespace {

void say_out_of_memory() {
  static constexpr char kText[] = "Error: Out of memory\n";
  (void)!::write(STDERR_FILENO, kText, sizeof kText - 1);
}

// Before main only the constructors of globals run, the command-line
// parser's validators among them. Memory running out there cannot be
// caught: the runtime ends the process, with no exception at all when it
// could not even allocate the bad_alloc. Until main starts, that end says
// what it is instead of aborting.
std::terminate_handler runtime_terminate = nullptr;

[[noreturn]] void end_before_main() {
  if (const std::exception_ptr thrown = std::current_exception()) {
    try {
      std::rethrow_exception(thrown);
    } catch (const std::bad_alloc&) {
      say_out_of_memory();
      ::_exit(1);
    } catch (...) {
    }
    if (runtime_terminate != nullptr) runtime_terminate();
    std::abort();
  }
  say_out_of_memory();
  ::_exit(1);
}

struct EndBeforeMainSaysWhy {
  EndBeforeMainSaysWhy() { runtime_terminate = std::set_terminate(end_before_main); }
};
// The lowest priority number a program may use: before every other global.
__attribute__((init_priority(101))) EndBeforeMainSaysWhy end_before_main_says_why;

}  // namespace

int main(int argc, char** argv) {
  std::set_terminate(runtime_terminate);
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
    say_out_of_memory();
    return 1;
  }
}
