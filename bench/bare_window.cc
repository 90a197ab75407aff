// The baseline for the viewer's start-up: a bare toolkit window, nothing else.
// Toolkit start-up, one top-level window titled by the first argument, shown, then
// the main loop. Started the way the viewer is (bench/viewer_bench.sh), so that the
// two are measured alike; standard input is left unread.
//
//   bare_window TITLE
#include <gtk/gtk.h>

int main(int argc, char** argv) {
  const char* title = argc > 1 ? argv[1] : "bare_window";
  gtk_init(&argc, &argv);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), title);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  gtk_widget_show(window);
  gtk_main();
  return 0;
}
