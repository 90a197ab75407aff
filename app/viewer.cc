// Start-up, the main window, window sizing and the stop handler.
#include "viewer.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

#include "feed.h"
#include "fitscroll.h"
#include "fontprep.h"
#include "labels.h"
#include "replay.h"
#include "tarvelconstants.h"
#include "tarveldecoder.h"
#include "tarveldescriptors.h"
#include "tarvelfront.h"
#include "tarvelimagewidget.h"
#include "tarvelkind.h"
#include "tarvelscreencolour.h"
#include "tarvelwarning.h"
#include "view.h"

ViewerState viewer;

namespace {

// The image area asks for the image plus a margin, within three quarters of the
// monitor's work area and never less than this size.
constexpr int kAreaMargin = 25;
constexpr int kMinAreaLimitWidth = 600;
constexpr int kMinAreaLimitHeight = 500;

// The decoder of the kind the stream's first bytes chose, told to the player first.
TarvelByteSink* make_decoder(TarvelImageKind kind, TarvelImage* image) noexcept {
  viewer_replay_decided(kind);
  return tarvel_decoder_new(kind, image);
}

// The work area of the monitor the window is on (before it is shown, the primary
// one); false when the display tells of none.
bool work_area(GdkRectangle* area) {
  GdkDisplay* display = gtk_widget_get_display(viewer.main_window);
  GdkMonitor* monitor = nullptr;
  if (GdkWindow* window = gtk_widget_get_window(viewer.main_window))
    monitor = gdk_display_get_monitor_at_window(display, window);
  if (!monitor) monitor = gdk_display_get_primary_monitor(display);
  if (!monitor && gdk_display_get_n_monitors(display) > 0)
    monitor = gdk_display_get_monitor(display, 0);
  if (!monitor) return false;
  gdk_monitor_get_workarea(monitor, area);
  return true;
}

}  // namespace

void viewer_area_limit(int work_width, int work_height, int* width, int* height) {
  *width = MAX(work_width * 3 / 4, kMinAreaLimitWidth);
  *height = MAX(work_height * 3 / 4, kMinAreaLimitHeight);
}

// Resizes the window to what its content asks for, within the monitor's work area:
// whenever the content's request changes, the window takes that size again,
// shrinking as well as growing.
void viewer_fit_window(void) {
  if (viewer.window_gone || !viewer.main_window) return;
  GtkRequisition natural;
  gtk_widget_get_preferred_size(viewer.main_window, nullptr, &natural);
  int width = natural.width, height = natural.height;
  GdkRectangle area;
  if (work_area(&area)) {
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
  // The file name comes first and decides the decoder, before the toolkit sees the
  // command line: a missing or unsuitable name ends the program with status 1.
  if (argc <= 1) return 1;
  const TarvelImageKind kind = tarvel_kind_for_name(argv[1]);
  if (kind == TARVEL_KIND_NONE) return 1;
  viewer.save_name = g_strdup(argv[1]);
  tarvel_install_warning_handler();
  // A closed standard descriptor would be reused by the target file, which then
  // could be mistaken for standard input.
  tarvel_fill_standard_descriptors();

  // A terminal is not a stream: nothing is read from it (what the user types would
  // land in the file, and only Ctrl+D would end it), so the input has ended before it
  // began. An existing file is shown and the viewer detaches at once; without one
  // there is nothing to show, and nothing is created.
  if (isatty(0)) {
    struct stat st;
    if (stat(viewer.save_name, &st) != 0) {
      fputs(
          "tarvel-viewer: standard input is a terminal and the file does not exist: "
          "pipe a picture in (producer | tarvel-viewer FILE)\n",
          stderr);
      return 1;
    }
    viewer.input_is_terminal = TRUE;
  }

  // The process to stop when the user asks: the one that started us. A terminal's
  // input has ended already: there is no transfer to stop, and the one that started
  // us is the user's shell.
  if (!viewer.input_is_terminal) viewer_remember_parent(getppid());

  // Open the target, or create it; an existing one is shown before anything arrives.
  const bool existed = viewer_open_target();

  // The viewer never draws with GL, yet the toolkit probes the server's GL visuals
  // as it opens the display whenever no earlier client left their description on the
  // root window: the first toolkit client on a server pays tens of megabytes and of
  // milliseconds for it. A GDK_GL of the user's own stands.
  g_setenv("GDK_GL", "disable", FALSE);
  // The toolkit takes its own options, which can only follow the file name, and
  // opens the display (or ends the program with its own message).
  gtk_init(&argc, &argv);
  // Tagged pictures are converted into the screen's profile where it has one.
  tarvel_screen_colour_read(gdk_screen_get_default());

  // The stop label's fonts are found and measured on a thread while the first window
  // reads the theme (the thread is joined below, long before any fork).
  viewer_fonts_prepare(gdk_screen_get_default(), VIEWER_LABEL_STOP_EUCKR);

  // The window stays hidden until the image size is known.
  viewer_build_window(argv[1]);
  tarvel_image_set_size_hook(viewer_size_window);
  TarvelImage* image = tarvel_image_new(0, 0, "", tarvel::kBackground);
  // The stream's first bytes choose the decoder; the name's kind stands when they
  // carry no signature. An animation's player follows the kind chosen.
  viewer_replay_start(tarvel_image_widget(image));
  viewer.decoder = tarvel_front_new_with_maker(kind, image, make_decoder);
  // Standard input is watched in every run, also when the file exists.
  viewer_watch_input();
  viewer_add_image(image);
  viewer_view_attach(viewer.main_window, tarvel_image_widget(image),
                     viewer_view_read_settings(viewer_view_settings_path()));
  // From here on the window may be sized, and text laid out.
  viewer_fonts_ready();
  if (existed) viewer_read_existing_file();
  viewer_add_stop_button();
  gtk_main();
  return 0;
}

bool viewer_open_target(void) {
  // Never blocking: a target that is a FIFO (or any file that would make a write
  // wait) must not freeze the window; such a write counts as a failed save. A
  // terminal never becomes our controlling one.
  constexpr int kFlags = O_CLOEXEC | O_NONBLOCK | O_NOCTTY;
  struct stat st;
  const bool existed = stat(viewer.save_name, &st) == 0;
  if (existed)
    viewer.save_fd = open(viewer.save_name, O_RDWR | kFlags);
  else
    viewer.save_fd = open(viewer.save_name, O_WRONLY | O_CREAT | kFlags, 0660);
  if (viewer.save_fd < 0) g_warning("fail to open for writing %s\n", viewer.save_name);
  viewer.show_fd = viewer.save_fd;
  // A file that can be read but not written is still shown; only saving is off.
  if (existed && viewer.save_fd < 0) viewer.show_fd = open(viewer.save_name, O_RDONLY | kFlags);

  // Appending what is read from a file to that same file would never end: standard
  // input that is the target itself is shown from the file and read no further.
  struct stat in, target;
  if (viewer.show_fd >= 0 && fstat(0, &in) == 0 && fstat(viewer.show_fd, &target) == 0 &&
      S_ISREG(in.st_mode) && in.st_dev == target.st_dev && in.st_ino == target.st_ino) {
    viewer.input_is_target = TRUE;
    g_warning("standard input is %s itself: it is shown, and nothing is added to it",
              viewer.save_name);
  }
  return existed;
}

void viewer_remember_parent(pid_t parent) {
  viewer.parent_pid = parent > 1 ? parent : -1;
}

void viewer_size_window(int width, int height) {
  viewer.size_known = TRUE;
  if (viewer.window_gone) return;
  // A large picture gets a large window, fitted into it by default; a small one the
  // window it needs.
  GdkRectangle area = {0, 0, 0, 0};  // stays 0 x 0 when no monitor is known
  work_area(&area);
  int most_width, most_height;
  viewer_area_limit(area.width, area.height, &most_width, &most_height);
  width = MIN(width + kAreaMargin, most_width);
  height = MIN(height + kAreaMargin, most_height);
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
