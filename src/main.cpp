#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "core/version.h"

int main(int argc, char** argv) {
  // Exactly one argument, exactly "--version": print the version and leave.
  if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
    std::fputs(tarvek::kAgentVersion, stdout);
    std::fputc('\n', stdout);
    return std::fflush(stdout) == 0 ? 0 : 1;
  }
  // The agent's activities run until the process is killed.
  for (;;) pause();
}
