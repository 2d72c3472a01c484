#include "process/process.h"

#include <fcntl.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>

namespace process {
namespace {

std::unexpected<std::string> systemError(const char* what) {
  const int error = errno;
  const char* words = strerrordesc_np(error);
  return std::unexpected(std::string(what) + ": " +
                         (words ? words : "error " + std::to_string(error)));
}

}  // namespace

std::expected<void, std::string> openStandardDescriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // open() takes the lowest free descriptor, which is `fd` itself.
    const int opened = open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
    if (opened < 0) return systemError("cannot open /dev/null");
    if (opened != fd) {
      close(opened);
      return std::unexpected("cannot open /dev/null on descriptor " + std::to_string(fd));
    }
  }
  return {};
}

std::expected<void, std::string> seal() {
  const rlimit noCore{0, 0};
  if (setrlimit(RLIMIT_CORE, &noCore) != 0) return systemError("cannot turn off core files");
  if (prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0) return systemError("cannot make the process private");
  return {};
}

}  // namespace process
