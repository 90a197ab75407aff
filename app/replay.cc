#include "replay.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "tarvelconstants.h"
#include "tarveldecoder.h"
#include "tarvelplayer.h"
#include "viewer.h"

namespace {

// Bytes the saved file does not hold are kept in memory up to this size; an
// animation's frames beyond them are not played.
constexpr size_t kMemoryCap = size_t(128) << 20;

struct Received {
  bool active = false;
  int fd = -1;                 // the saved file, for reading; -1 when there is none
  guint64 in_file = 0;         // the stream's first bytes, which are the file's
  bool past_file = false;      // a piece was not in the file: it holds no more of the stream
  std::vector<guchar> memory;  // the bytes after those
  bool capped = false;         // the cap was reached: nothing more is kept
  TarvelPlayer* player = nullptr;
  TarvelImageKind kind = TARVEL_KIND_NONE;
  GtkWidget* picture = nullptr;
} received;

bool readable_regular(int fd) {
  struct stat st;
  const int flags = fcntl(fd, F_GETFL);
  return flags >= 0 && (flags & O_ACCMODE) != O_WRONLY && fstat(fd, &st) == 0 &&
         S_ISREG(st.st_mode);
}

// A descriptor that reads the target: the one it is shown from, or, for a file
// opened for writing alone, the same file opened again (checked to be the same).
int open_reader() {
  if (viewer.show_fd >= 0 && readable_regular(viewer.show_fd))
    return fcntl(viewer.show_fd, F_DUPFD_CLOEXEC, 3);
  if (viewer.save_fd < 0) return -1;
  const int fd = open(viewer.save_name, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return -1;
  struct stat read_st, write_st;
  if (readable_regular(fd) && fstat(fd, &read_st) == 0 && fstat(viewer.save_fd, &write_st) == 0 &&
      read_st.st_dev == write_st.st_dev && read_st.st_ino == write_st.st_ino)
    return fd;
  close(fd);
  return -1;
}

TarvelByteSink* new_decoder(TarvelImage* image, gpointer) noexcept {
  return tarvel_decoder_new(received.kind, image);
}

gssize read_back(guint64 offset, guchar* buffer, gsize size, gpointer) noexcept {
  return viewer_replay_read(offset, buffer, size);
}

}  // namespace

void viewer_replay_start(GtkWidget* picture) {
  // Until the kind is known every piece counts: the decision may take several.
  received.active = true;
  received.picture = picture;
  received.fd = open_reader();
}

void viewer_replay_decided(TarvelImageKind kind) {
  if (!received.active || received.player != nullptr) return;
  // Only GIF decoders report frames so far.
  if (kind != TARVEL_KIND_GIF) {
    received.active = false;
    std::vector<guchar>().swap(received.memory);
    if (received.fd >= 0) close(received.fd);
    received.fd = -1;
    return;
  }
  received.kind = kind;
  const TarvelPlayerSource source = {new_decoder, read_back, nullptr};
  received.player = tarvel_player_new(received.picture, tarvel::kBackground, &source);
}

void viewer_replay_add(const guchar* bytes, size_t count, bool in_file) {
  if (!received.active) return;
  if (received.fd >= 0 && in_file && !received.past_file) {
    received.in_file += count;
    return;
  }
  received.past_file = true;
  if (received.capped) return;
  if (received.memory.size() + count > kMemoryCap) {
    received.capped = true;
    return;
  }
  received.memory.insert(received.memory.end(), bytes, bytes + count);
}

void viewer_replay_input_ended(void) {
  if (received.player) tarvel_player_stream_ended(received.player);
}

gssize viewer_replay_read(guint64 offset, guchar* buffer, gsize size) {
  if (offset < received.in_file) {
    const gsize n = gsize(std::min<guint64>(size, received.in_file - offset));
    for (;;) {
      const ssize_t got = pread(received.fd, buffer, n, off_t(offset));
      if (got < 0 && errno == EINTR) continue;
      // The file is shorter than what was saved into it: someone else changed it.
      return got > 0 ? got : -1;
    }
  }
  const guint64 at = offset - received.in_file;
  if (at >= received.memory.size()) return 0;
  const gsize n = gsize(std::min<guint64>(size, received.memory.size() - at));
  std::memcpy(buffer, received.memory.data() + at, n);
  return gssize(n);
}
