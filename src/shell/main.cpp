#include <cstdio>

int main() {
  std::printf("grelk-shell 0.3.0-beta.9\n");
  return 0;
}
