#include "process/last_line.h"

#include <errno.h>  // program_invocation_short_name
#include <sys/uio.h>
#include <unistd.h>

#include <cstring>

namespace process {

void writeLastLine(std::string_view line) {
  static constexpr char separator[] = ": ";
  static constexpr char newline[] = "\n";
  const char* name = program_invocation_short_name;
  iovec parts[] = {{const_cast<char*>(name), std::strlen(name)},
                   {const_cast<char*>(separator), sizeof separator - 1},
                   {const_cast<char*>(line.data()), line.size()},
                   {const_cast<char*>(newline), sizeof newline - 1}};
  [[maybe_unused]] const ssize_t written = writev(STDERR_FILENO, parts, 4);
}

void endWithLine(std::string_view line) {
  writeLastLine(line);
  _exit(1);
}

}  // namespace process
