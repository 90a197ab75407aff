// Feeding the decoder from the existing file and from standard input, saving what
// arrives, and detaching from the parent at end of input.
#include <errno.h>
#include <glib-unix.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <vector>

#include "feed.h"
#include "labels.h"
#include "replay.h"
#include "tarvelconstants.h"
#include "tarveldescriptors.h"
#include "viewer.h"

namespace {

// An existing file is read and decoded in pieces of this size.
constexpr size_t kFileReadSize = 65536;

// Writes every byte; a short write or an interruption is not a loss. A failure for
// good (a full disk, or a target that would make us wait, such as a FIFO nobody
// reads) is reported once and saving stops, so that the file never holds a stream
// with a hole in it and the window never waits on the target. True when every byte
// was written.
bool save(const guchar* bytes, size_t count) {
  if (viewer.save_fd < 0 || viewer.save_failed) return false;
  while (count > 0) {
    ssize_t n = write(viewer.save_fd, bytes, count);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      viewer.save_failed = TRUE;
      g_warning("fail to write %s: %s", viewer.save_name,
                n < 0 ? g_strerror(errno) : "nothing written");
      return false;
    }
    bytes += n;
    count -= size_t(n);
  }
  return true;
}

gboolean input_ready(gint fd, GIOCondition condition, gpointer data) noexcept {
  viewer_input(static_cast<TarvelByteSink*>(data), fd, condition);
  // viewer_input removes the watch itself at end of input.
  return G_SOURCE_CONTINUE;
}

void add_delete_button(const char* label, GCallback handler) {
  GtkWidget* button = gtk_button_new_with_label(viewer_label(label));
  g_signal_connect(button, "clicked", handler, nullptr);
  gtk_box_pack_start(GTK_BOX(viewer.button_box), button, FALSE, FALSE, 5);
  gtk_widget_show(button);
}

gboolean input_absent(gpointer data) noexcept {
  viewer_input(static_cast<TarvelByteSink*>(data), 0, G_IO_HUP);
  return G_SOURCE_CONTINUE;  // removed by viewer_input, as the read watch is
}

}  // namespace

void viewer_watch_input(void) {
  // A watch on a terminal would wait for the user to type: its end comes at once.
  if (viewer.input_is_terminal) {
    viewer.input_tag = g_idle_add(input_absent, viewer.decoder);
    return;
  }
  viewer.input_tag =
      g_unix_fd_add(0, GIOCondition(G_IO_IN | G_IO_HUP | G_IO_ERR), input_ready, viewer.decoder);
}

void viewer_read_existing_file(void) {
  const int fd = viewer.show_fd;
  if (fd < 0) return;
  // Only a regular file has an end to read to: a device such as /dev/zero would never
  // end, and its size says there is nothing to show.
  struct stat st;
  if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    // The content goes to the decoder piece by piece as it is read: a file of
    // gigabytes needs no buffer of its size, and no length is ever narrowed.
    std::vector<guchar> chunk(kFileReadSize);
    for (;;) {
      const ssize_t n = read(fd, chunk.data(), chunk.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      if (viewer.decoder) tarvel_bytesink_write(viewer.decoder, chunk.data(), gint(n));
      viewer_replay_add(chunk.data(), size_t(n), true);
    }
  }
  // A descriptor opened only to show the file has done its work.
  if (fd != viewer.save_fd) close(fd);
  viewer.show_fd = -1;
}

void viewer_input(TarvelByteSink* decoder, int source, GIOCondition) {
  guchar buffer[tarvel::kReadSize];
  // Standard input that is the target itself was shown from the file, and a terminal
  // is never read: either ends here.
  ssize_t n =
      viewer.input_is_target || viewer.input_is_terminal ? 0 : read(source, buffer, sizeof buffer);
  if (n > 0) {
    if (decoder) tarvel_bytesink_write(decoder, buffer, gint(n));
    viewer_replay_add(buffer, size_t(n), save(buffer, size_t(n)));
    return;
  }
  // An interrupted read, or a non-blocking input with nothing yet, is not the end.
  if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) return;

  if (decoder) tarvel_bytesink_close(decoder);
  viewer_replay_input_ended();
  g_source_remove(viewer.input_tag);
  viewer.input_tag = 0;
  if (viewer.window_gone) {
    // The window was closed while attached: nothing is left to keep on screen.
    if (viewer.save_fd >= 0) close(viewer.save_fd);
    gtk_main_quit();
    return;
  }
  viewer_end_of_input();
  gdk_display_flush(gdk_display_get_default());
  pid_t pid = fork();
  if (pid > 0) _exit(0);
  if (pid == 0) {
    // The detached child has a new parent: nobody is to be signalled any more. It
    // lets go of its caller's descriptors, so that a caller reading our output sees
    // its end now, not when the window closes.
    viewer.parent_pid = -1;
    tarvel_release_standard_descriptors();
  }
}

void viewer_end_of_input(void) {
  gtk_button_set_label(GTK_BUTTON(viewer.stop_button), viewer_label(VIEWER_LABEL_QUIT_EUCKR));
  if (viewer.save_fd >= 0) {
    close(viewer.save_fd);
    add_delete_button(VIEWER_LABEL_DELETE_EUCKR, G_CALLBACK(viewer_delete_file));
    add_delete_button(VIEWER_LABEL_DELETE_QUIT_EUCKR, G_CALLBACK(viewer_delete_and_quit));
  }
  if (viewer.size_known) {
    viewer_fit_window();  // the button row has changed
  } else {
    // Nothing ever told the image size: the window comes up anyway, at its smallest,
    // so that the user can still delete the file and quit.
    gtk_widget_show(viewer.main_window);
    gtk_window_resize(GTK_WINDOW(viewer.main_window), 1, 1);
  }
}

void viewer_delete_file(GtkWidget* button, gpointer) {
  unlink(viewer.save_name);
  gtk_widget_set_sensitive(button, FALSE);
}

void viewer_delete_and_quit(GtkWidget*, gpointer) {
  unlink(viewer.save_name);
  gtk_main_quit();
}
