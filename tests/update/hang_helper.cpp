// An executable that never answers: it sleeps whatever its arguments.
#include <unistd.h>

int main() {
  for (;;) pause();
}
