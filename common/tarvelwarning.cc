#include "tarvelwarning.h"

#include <unistd.h>

#include <string>

namespace {

void write_all(int fd, const char* data, size_t len) {
  while (len > 0) {
    ssize_t n = write(fd, data, len);
    if (n < 0) return;
    data += n;
    len -= static_cast<size_t>(n);
  }
}

void warning_handler(const gchar*, GLogLevelFlags, const gchar* message, gpointer) noexcept {
  // One write, so that the three pieces never interleave with other output.
  std::string text = "\n** WARNING **: ";
  text += message ? message : "";
  text += "\n";
  write_all(STDERR_FILENO, text.data(), text.size());
}

}  // namespace

void tarvel_install_warning_handler(void) {
  g_log_set_handler(nullptr, G_LOG_LEVEL_WARNING, warning_handler, nullptr);
}
