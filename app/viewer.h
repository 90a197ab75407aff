// The viewer application: its process-wide state, start-up, the main window, window
// sizing and the stop handler. Feeding, saving and detaching are in feed.h.
#pragma once

#include <gtk/gtk.h>
#include <sys/types.h>

#include "tarvelbytesink.h"
#include "tarvelimage.h"

// Process-wide values of the viewer, alive until the process ends.
struct ViewerState {
  char* save_name = nullptr;  // the file-name argument; the delete buttons unlink it
  int save_fd = -1;           // the target file; negative when opening failed
  pid_t parent_pid = -1;      // the process to stop; -1 once signalled or when there is none
  guint input_tag = 0;        // the read watch on standard input
  GtkWidget* main_window = nullptr;
  GtkWidget* scrolled_window = nullptr;
  GtkWidget* button_box = nullptr;
  GtkWidget* stop_button = nullptr;

  GtkWidget* vbox = nullptr;
  TarvelByteSink* decoder = nullptr;
  // The existing file's content is read from here: save_fd, or a descriptor opened
  // for reading alone when the file cannot be written; negative when there is none.
  int show_fd = -1;
  // Standard input is the target file itself: what it holds is shown from the
  // file, and nothing is read from it or appended to it.
  gboolean input_is_target = FALSE;
  // Standard input is a terminal: nothing is read from it, and the input ends as soon
  // as the main loop runs.
  gboolean input_is_terminal = FALSE;
  gboolean size_known = FALSE;   // viewer_size_window has run
  gboolean window_gone = FALSE;  // the main window was destroyed; its widgets must not be used
  gboolean save_failed = FALSE;  // a write to the target failed for good; warned once
};

extern ViewerState viewer;

// The entry point: takes the command line, returns the exit status.
int viewer_main(int argc, char** argv);

// Start-up pieces, in the order viewer_main runs them (also used by tests).
// The hidden main window with its vertical box and the (not yet shown) scrolled window.
void viewer_build_window(const char* title);
// The image widget into the scrolled window, and the button row below it.
void viewer_add_image(TarvelImage* image);
// The stop button at the right end of the button row.
void viewer_add_stop_button(void);

// Remembers the process to stop. Process 1 is nobody to stop: the one that started
// the viewer was already gone.
void viewer_remember_parent(pid_t parent);
// Opens the target (save_fd, show_fd) or creates it; true when it existed.
bool viewer_open_target(void);
// The largest image area the window asks for on a monitor whose work area is
// work_width x work_height: three quarters of it each way, never less than 600 x 500.
void viewer_area_limit(int work_width, int work_height, int* width, int* height);
void viewer_size_window(int width, int height);
// Resizes the main window to what its content now asks for.
void viewer_fit_window(void);
void viewer_stop(GtkWidget* object, gpointer data);
