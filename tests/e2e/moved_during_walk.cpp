// Preloaded into the shell by a test (LD_PRELOAD), never part of it: it
// moves one file between two directories as the shell opens them, as
// another user who owns them and watches them (inotify) could, so that a
// walk of the state directory meets the file at two names, whatever order
// the directories are listed in. GRELK_MOVED_NAME names the file,
// GRELK_MOVED_BETWEEN the two directories ("<dir>:<dir>", absolute). The
// first of them the shell opens gets the file, before the shell reads its
// names; the second one it opens gets it next, moved from the first, which
// a walk that goes depth first has passed by then when the two are
// siblings. Every later open is the shell's own.

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>

namespace {

using Open = int (*)(int, const char*, int, ...);

struct Move {
  std::string name;
  std::string dirs[2];
  struct stat ids[2] {};
  int first = -1;  // the directory that got the file first
  bool done = false;
};

std::mutex moving;

// The move the test asked for; nothing when it asked for none.
Move* move_asked() {
  static Move asked;
  static const bool given = [] {
    const char* name = std::getenv("GRELK_MOVED_NAME");
    const char* between = std::getenv("GRELK_MOVED_BETWEEN");
    if (name == nullptr || between == nullptr) return false;
    const std::string dirs = between;
    const auto colon = dirs.find(':');
    if (colon == std::string::npos) return false;
    asked.name = name;
    asked.dirs[0] = dirs.substr(0, colon);
    asked.dirs[1] = dirs.substr(colon + 1);
    return ::stat(asked.dirs[0].c_str(), &asked.ids[0]) == 0 && ::stat(asked.dirs[1].c_str(), &asked.ids[1]) == 0;
  }();
  return given ? &asked : nullptr;
}

void moved(int from, int to, const Move& move) {
  const std::string source = move.dirs[from] + "/" + move.name;
  const std::string target = move.dirs[to] + "/" + move.name;
  if (::rename(source.c_str(), target.c_str()) != 0) std::perror(("moved_during_walk: " + source).c_str());
}

// After the shell opened `fd`: one of the two directories, the file is
// moved into it.
void opened(int fd) {
  Move* move = move_asked();
  if (fd < 0 || move == nullptr) return;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISDIR(st.st_mode)) return;
  const std::lock_guard<std::mutex> lock(moving);
  if (move->done) return;
  for (int i = 0; i < 2; ++i) {
    if (st.st_dev != move->ids[i].st_dev || st.st_ino != move->ids[i].st_ino) continue;
    if (move->first < 0) {
      move->first = i;
      struct stat there {};
      const std::string here = move->dirs[i] + "/" + move->name;
      if (::lstat(here.c_str(), &there) != 0) moved(1 - i, i, *move);
    } else if (move->first != i) {
      moved(move->first, i, *move);
      move->done = true;
    }
  }
}

}  // namespace

extern "C" __attribute__((visibility("default"))) int openat(int dir, const char* path, int flags, ...) {
  static const auto real = reinterpret_cast<Open>(::dlsym(RTLD_NEXT, "openat"));
  mode_t mode = 0;
  if ((flags & (O_CREAT | O_TMPFILE)) != 0) {
    va_list args;
    va_start(args, flags);
    mode = static_cast<mode_t>(va_arg(args, int));
    va_end(args);
  }
  if (real == nullptr) return -1;
  const int fd = real(dir, path, flags, mode);
  if ((flags & O_DIRECTORY) != 0) opened(fd);
  return fd;
}

// The same call where large-file names are asked for (one function here).
extern "C" __attribute__((visibility("default"))) int openat64(int dir, const char* path, int flags, ...)
    __attribute__((alias("openat")));
