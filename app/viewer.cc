// Start-up, the main window, window sizing and the stop handler.
#include "viewer.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include "fitscroll.h"
#include "labels.h"
#include "tarvelcheck.h"
#include "tarveldecoder.h"
#include "tarvelimagewidget.h"

ViewerState viewer;

namespace {

constexpr int kBackground = 0xD6D6D6;
constexpr int kMaxAreaWidth = 600;
constexpr int kMaxAreaHeight = 500;

// A closed standard descriptor would be reused by the target file, which then
// could be mistaken for standard input; /dev/null takes its place first.
void fill_standard_descriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) != -1) continue;
    int null_fd = open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
    if (null_fd >= 0 && null_fd != fd) {
      dup2(null_fd, fd);
      close(null_fd);
    }
  }
}

}  // namespace

// Resizes the window to what its content asks for, within the monitor's work area:
// whenever the content's request changes, the window takes that size again,
// shrinking as well as growing.
void viewer_fit_window(void) {
  if (viewer.window_gone || !viewer.main_window) return;
  GtkRequisition natural;
  gtk_widget_get_preferred_size(viewer.main_window, nullptr, &natural);
  int width = natural.width, height = natural.height;
  GdkDisplay* display = gtk_widget_get_display(viewer.main_window);
  GdkMonitor* monitor = nullptr;
  if (GdkWindow* window = gtk_widget_get_window(viewer.main_window))
    monitor = gdk_display_get_monitor_at_window(display, window);
  if (!monitor) monitor = gdk_display_get_primary_monitor(display);
  if (!monitor && gdk_display_get_n_monitors(display) > 0)
    monitor = gdk_display_get_monitor(display, 0);
  if (monitor) {
    GdkRectangle area;
    gdk_monitor_get_workarea(monitor, &area);
    width = MIN(width, area.width);
    height = MIN(height, area.height);
  }
  gtk_window_resize(GTK_WINDOW(viewer.main_window), MAX(width, 1), MAX(height, 1));
}

void viewer_build_window(const char* title) {
  viewer.main_window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  g_signal_connect(viewer.main_window, "destroy", G_CALLBACK(viewer_stop), nullptr);
  gtk_window_set_title(GTK_WINDOW(viewer.main_window), title);
  gtk_window_set_position(GTK_WINDOW(viewer.main_window), GTK_WIN_POS_CENTER);

  viewer.vbox = gtk_box_new(GTK_ORIENTATION_VERTICAL, 3);
  gtk_box_set_homogeneous(GTK_BOX(viewer.vbox), FALSE);
  gtk_container_add(GTK_CONTAINER(viewer.main_window), viewer.vbox);
  gtk_widget_show(viewer.vbox);

  viewer.scrolled_window = viewer_fit_scroll_new();
  gtk_scrolled_window_set_policy(GTK_SCROLLED_WINDOW(viewer.scrolled_window), GTK_POLICY_AUTOMATIC,
                                 GTK_POLICY_AUTOMATIC);
  gtk_box_pack_start(GTK_BOX(viewer.vbox), viewer.scrolled_window, TRUE, TRUE, 5);
}

void viewer_add_image(TarvelImage* image) {
  GtkWidget* widget = tarvel_image_widget(image);
  gtk_container_add(GTK_CONTAINER(viewer.scrolled_window), widget);
  gtk_widget_show(widget);

  viewer.button_box = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 5);
  gtk_box_set_homogeneous(GTK_BOX(viewer.button_box), TRUE);
  gtk_box_pack_end(GTK_BOX(viewer.vbox), viewer.button_box, FALSE, FALSE, 0);
  gtk_widget_show(viewer.button_box);
}

void viewer_add_stop_button(void) {
  viewer.stop_button = gtk_button_new_with_label(viewer_label(VIEWER_LABEL_STOP_EUCKR));
  g_signal_connect(viewer.stop_button, "clicked", G_CALLBACK(viewer_stop), nullptr);
  gtk_box_pack_end(GTK_BOX(viewer.button_box), viewer.stop_button, FALSE, FALSE, 0);
  gtk_widget_show(viewer.stop_button);
  // An existing file may have sized the window before the button row had a button.
  if (viewer.size_known) viewer_fit_window();
}

int viewer_main(int argc, char** argv) {
  // 1-3: the file name comes first, before the toolkit sees the command line.
  if (argc <= 1) return 1;
  const TarvelImageKind kind = tarvel_kind_for_name(argv[1]);
  if (kind == TARVEL_KIND_NONE) return 1;
  viewer.save_name = g_strdup(argv[1]);
  tarvel_install_warning_handler();
  fill_standard_descriptors();

  viewer_remember_parent(getppid());  // 4

  // 5-6: open or create the target.
  struct stat st;
  const bool existed = stat(viewer.save_name, &st) == 0;
  if (existed)
    viewer.save_fd = open(viewer.save_name, O_RDWR | O_CLOEXEC);
  else
    viewer.save_fd = open(viewer.save_name, O_WRONLY | O_CREAT | O_CLOEXEC, 0660);
  if (viewer.save_fd < 0) g_warning("fail to open for writing %s\n", viewer.save_name);

  // 7: the toolkit takes its own options, which can only follow the file name.
  gtk_init(&argc, &argv);

  viewer_build_window(argv[1]);  // 8-10
  tarvel_image_set_size_hook(viewer_size_window);
  TarvelImage* image = tarvel_image_new(0, 0, "", kBackground);  // 11
  viewer.decoder = tarvel_decoder_new(kind, image);              // 12
  viewer_watch_input();                                          // 13
  viewer_add_image(image);                                       // 14-15
  if (existed) viewer_read_existing_file();                      // 16
  viewer_add_stop_button();                                      // 17
  gtk_main();                                                    // 18
  return 0;
}

void viewer_remember_parent(pid_t parent) {
  viewer.parent_pid = parent > 1 ? parent : -1;
}

void viewer_size_window(int width, int height) {
  viewer.size_known = TRUE;
  if (viewer.window_gone) return;
  width += 25;
  height += 25;
  if (width > kMaxAreaWidth) width = kMaxAreaWidth;
  if (height > kMaxAreaHeight) height = kMaxAreaHeight;
  viewer_fit_scroll_set_request(viewer.scrolled_window, width, height);
  gtk_widget_show(viewer.scrolled_window);
  viewer_fit_window();
  gtk_widget_show(viewer.main_window);
}

void viewer_stop(GtkWidget* object, gpointer) {
  if (object == viewer.main_window) {
    // The toolkit is destroying the window and every widget in it.
    viewer.window_gone = TRUE;
    viewer.main_window = viewer.scrolled_window = viewer.button_box = viewer.stop_button =
        viewer.vbox = nullptr;
  }
  if (viewer.parent_pid > 1 && getppid() == viewer.parent_pid) {
    kill(viewer.parent_pid, SIGTERM);
    viewer.parent_pid = -1;
    return;
  }
  gtk_main_quit();
}
