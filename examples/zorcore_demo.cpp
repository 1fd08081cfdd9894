// The shipped example: shows the core library at work.
#include <cstdio>

int main() {
  std::puts("vell core demo");
  return 0;
}
