// A process's last line, said by a process of its own for last_line_test:
//
//     last_line_probe end LINE   process::endWithLine(LINE)
//     last_line_probe say LINE   process::writeLastLine(LINE), then exit 7
#include <cstring>

#include "process/last_line.h"

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  if (std::strcmp(argv[1], "end") == 0) process::endWithLine(argv[2]);
  process::writeLastLine(argv[2]);
  return 7;
}
