// How the user looks at the picture: fit and zoom by key, Ctrl + wheel zooming about
// the pointer, panning by dragging with the first button, scrolling by the arrow keys,
// turning the view, full screen, and the keys that quit once the input has ended. The
// user's default view comes from a key file.
#pragma once

#include <gtk/gtk.h>

#include <string>

struct ViewerViewSettings {
  // Start fitted (a picture larger than its window scaled down into it, a smaller one
  // 1:1, as fit never enlarges), or at 1:1 when false.
  gboolean fit = TRUE;
};

// The user's key file: tarvel/viewer.ini in the user's configuration folder
// ($XDG_CONFIG_HOME, or ~/.config).
std::string viewer_view_settings_path(void);
// Reads group [view], key fit (true or false). A missing or unreadable file, or a value
// that is not a boolean, leaves the default.
ViewerViewSettings viewer_view_read_settings(const std::string& path);

// Takes the main window's keys and the picture's pointer events, and applies the
// settings to the picture.
void viewer_view_attach(GtkWidget* window, GtkWidget* picture, const ViewerViewSettings& settings);

// One key press on the main window. While the input lasts every key stays with the
// view: none reaches a button, so that only a click stops the transfer. Afterwards the
// keys the view has no use for go on to the focused button.
gboolean viewer_view_key(GtkWidget* picture, const GdkEventKey* event);

// The zoom steps: powers of the square root of 2, the next one up or down from zoom.
double viewer_view_zoom_in(double zoom);
double viewer_view_zoom_out(double zoom);
