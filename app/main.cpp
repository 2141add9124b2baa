#include <cstdio>

int main() {
  std::printf("corvane-connector %s\n", CORVANE_VERSION);
  return 0;
}
