/*
 * Reopens /dev/null onto descriptors 0 to 2, read-only for input and write-only otherwise.
 */
#include "tarveldescriptors.h"

#include <fcntl.h>
#include <unistd.h>

namespace {

void put_null_on(int fd) {
  const int null_fd = open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
  if (null_fd < 0) return;
  // Open returns the lowest free descriptor, so a closed fd may already be the result.
  if (null_fd != fd) {
    dup2(null_fd, fd);
    close(null_fd);
  }
}

}  // namespace

void tarvel_fill_standard_descriptors(void) {
  for (int fd = 0; fd <= 2; ++fd)
    if (fcntl(fd, F_GETFD) == -1) put_null_on(fd);
}

void tarvel_release_standard_descriptors(void) {
  for (int fd = 0; fd <= 2; ++fd) put_null_on(fd);
}
