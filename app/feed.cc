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
#include "tarvelconstants.h"
#include "viewer.h"

namespace {

// Writes every byte; a short write or an interruption is not a loss. A failure for
// good (a full disk) is reported once and saving stops, so that the file never
// holds a stream with a hole in it.
void save(const guchar* bytes, size_t count) {
  if (viewer.save_fd < 0 || viewer.save_failed) return;
  while (count > 0) {
    ssize_t n = write(viewer.save_fd, bytes, count);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      viewer.save_failed = TRUE;
      g_warning("fail to write %s: %s", viewer.save_name,
                n < 0 ? g_strerror(errno) : "nothing written");
      return;
    }
    bytes += n;
    count -= size_t(n);
  }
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

}  // namespace

void viewer_watch_input(void) {
  viewer.input_tag =
      g_unix_fd_add(0, GIOCondition(G_IO_IN | G_IO_HUP | G_IO_ERR), input_ready, viewer.decoder);
}

void viewer_read_existing_file(void) {
  if (viewer.save_fd < 0) return;
  // Only a regular file has an end to read to: a device such as /dev/zero would never
  // end, and its size says there is nothing to show.
  struct stat st;
  if (fstat(viewer.save_fd, &st) != 0 || !S_ISREG(st.st_mode)) return;
  // The whole file, read until its end, goes to the decoder in one write.
  std::vector<guchar> content;
  guchar chunk[65536];
  for (;;) {
    ssize_t n = read(viewer.save_fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    content.insert(content.end(), chunk, chunk + n);
  }
  if (!content.empty() && viewer.decoder)
    tarvel_bytesink_write(viewer.decoder, content.data(), gint(content.size()));
}

void viewer_input(TarvelByteSink* decoder, int source, GIOCondition) {
  guchar buffer[tarvel::kReadSize];
  ssize_t n = read(source, buffer, sizeof buffer);
  if (n > 0) {
    if (decoder) tarvel_bytesink_write(decoder, buffer, gint(n));
    save(buffer, size_t(n));
    return;
  }
  // An interrupted read, or a non-blocking input with nothing yet, is not the end.
  if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) return;

  if (decoder) tarvel_bytesink_close(decoder);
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
  // The detached child has a new parent: nobody is to be signalled any more.
  if (pid == 0) viewer.parent_pid = -1;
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
