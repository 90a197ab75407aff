#include "view.h"

#include <cmath>

#include "tarvelpicture.h"
#include "tarvelrefptr.h"
#include "viewer.h"

namespace {

using KeyFilePtr = tarvel::Owned<GKeyFile, g_key_file_free>;

// A drag with the first button in progress: where it started and the scroll then.
struct Drag {
  bool active = false;
  double x = 0, y = 0;  // root coordinates of the press
  double hvalue = 0, vvalue = 0;
};
Drag drag;
double smooth_zoom = 0;    // Ctrl + smooth scrolling, summed until it makes a step
bool full_screen = false;  // as the window manager last told

GtkAdjustment* hadjustment(GtkWidget* picture) {
  return gtk_scrollable_get_hadjustment(GTK_SCROLLABLE(picture));
}

GtkAdjustment* vadjustment(GtkWidget* picture) {
  return gtk_scrollable_get_vadjustment(GTK_SCROLLABLE(picture));
}

void zoom_about(GtkWidget* picture, double zoom, double x, double y) {
  tarvel_picture_set_zoom(TARVEL_PICTURE(picture), zoom, x, y);
}

void zoom_about_centre(GtkWidget* picture, double zoom) {
  zoom_about(picture, zoom, gtk_widget_get_allocated_width(picture) / 2.0,
             gtk_widget_get_allocated_height(picture) / 2.0);
}

double current_zoom(GtkWidget* picture) {
  return tarvel_picture_get_zoom(TARVEL_PICTURE(picture));
}

void scroll_by(GtkAdjustment* adjustment, double delta) {
  gtk_adjustment_set_value(adjustment, gtk_adjustment_get_value(adjustment) + delta);
}

// The input has ended once its watch is gone; from then on the window belongs to the
// detached process and its quit button.
bool input_ended() {
  return viewer.input_tag == 0 && viewer.stop_button != nullptr;
}

// What the quit button ("끝내기") does; before the end of input, nothing: stopping the
// transfer stays a click on its button.
void quit_key() {
  if (input_ended()) viewer_stop(viewer.stop_button, nullptr);
}

gboolean key_pressed(GtkWidget*, GdkEventKey* event, gpointer picture) noexcept {
  return viewer_view_key(GTK_WIDGET(picture), event);
}

gboolean window_state_changed(GtkWidget*, GdkEventWindowState* event, gpointer) noexcept {
  full_screen = (event->new_window_state & GDK_WINDOW_STATE_FULLSCREEN) != 0;
  return FALSE;
}

void toggle_full_screen() {
  if (!viewer.main_window) return;
  if (full_screen)
    gtk_window_unfullscreen(GTK_WINDOW(viewer.main_window));
  else
    gtk_window_fullscreen(GTK_WINDOW(viewer.main_window));
}

gboolean button_pressed(GtkWidget* picture, GdkEventButton* event, gpointer) noexcept {
  if (event->button != GDK_BUTTON_PRIMARY || event->type != GDK_BUTTON_PRESS) return FALSE;
  drag = {true, event->x_root, event->y_root, gtk_adjustment_get_value(hadjustment(picture)),
          gtk_adjustment_get_value(vadjustment(picture))};
  if (GdkWindow* window = gtk_widget_get_window(picture)) {
    tarvel::RefPtr<GdkCursor> hand(
        gdk_cursor_new_from_name(gtk_widget_get_display(picture), "grabbing"));
    gdk_window_set_cursor(window, hand.get());
  }
  return TRUE;
}

gboolean pointer_moved(GtkWidget* picture, GdkEventMotion* event, gpointer) noexcept {
  if (!drag.active) return FALSE;
  // The picture follows the pointer: scrolling goes the other way.
  gtk_adjustment_set_value(hadjustment(picture), drag.hvalue - (event->x_root - drag.x));
  gtk_adjustment_set_value(vadjustment(picture), drag.vvalue - (event->y_root - drag.y));
  return TRUE;
}

gboolean button_released(GtkWidget* picture, GdkEventButton* event, gpointer) noexcept {
  if (event->button != GDK_BUTTON_PRIMARY || !drag.active) return FALSE;
  drag.active = false;
  if (GdkWindow* window = gtk_widget_get_window(picture)) gdk_window_set_cursor(window, nullptr);
  return TRUE;
}

// Ctrl + wheel zooms about the pointer; the plain wheel goes on to the scrolled window.
gboolean scrolled(GtkWidget* picture, GdkEventScroll* event, gpointer) noexcept {
  if (!(event->state & GDK_CONTROL_MASK)) return FALSE;
  int steps = 0;  // up (in) is positive
  if (event->direction == GDK_SCROLL_UP) {
    steps = 1;
  } else if (event->direction == GDK_SCROLL_DOWN) {
    steps = -1;
  } else if (event->direction == GDK_SCROLL_SMOOTH) {
    smooth_zoom -= event->delta_y;
    steps = int(smooth_zoom);  // whole steps; the rest waits for more
    smooth_zoom -= steps;
  }
  double zoom = current_zoom(picture);
  for (; steps > 0; --steps) zoom = viewer_view_zoom_in(zoom);
  for (; steps < 0; ++steps) zoom = viewer_view_zoom_out(zoom);
  if (zoom != current_zoom(picture)) zoom_about(picture, zoom, event->x, event->y);
  return TRUE;
}

}  // namespace

double viewer_view_zoom_in(double zoom) {
  // Steps are 2^(n/2); the next one strictly above, whatever zoom fit had.
  const double n = std::floor(2 * std::log2(zoom) + 1e-6) + 1;
  return std::exp2(n / 2);
}

double viewer_view_zoom_out(double zoom) {
  const double n = std::ceil(2 * std::log2(zoom) - 1e-6) - 1;
  return std::exp2(n / 2);
}

gboolean viewer_view_key(GtkWidget* picture, const GdkEventKey* event) {
  const guint modifiers = event->state & gtk_accelerator_get_default_mod_mask();
  const guint key = gdk_keyval_to_lower(event->keyval);
  if (modifiers & GDK_CONTROL_MASK) {
    if (key != GDK_KEY_w) return !input_ended();
    quit_key();
    return TRUE;
  }
  if (modifiers & ~GDK_SHIFT_MASK) return !input_ended();
  TarvelPicture* p = TARVEL_PICTURE(picture);
  switch (key) {
    case GDK_KEY_Escape:
      // Full screen is left first: quitting is the next press.
      if (full_screen)
        toggle_full_screen();
      else
        quit_key();
      break;
    case GDK_KEY_q:
      quit_key();
      break;
    case GDK_KEY_F11:
      toggle_full_screen();
      break;
    case GDK_KEY_r:
      // Only the view turns: the picture and the saved file stay as they are.
      tarvel_picture_turn(p, (modifiers & GDK_SHIFT_MASK) ? -1 : 1);
      break;
    case GDK_KEY_f:
      if (tarvel_picture_get_fit(p))
        zoom_about_centre(picture, 1);
      else
        tarvel_picture_set_fit(p, TRUE);
      break;
    case GDK_KEY_1:
    case GDK_KEY_0:
    case GDK_KEY_KP_1:
    case GDK_KEY_KP_0:
      zoom_about_centre(picture, 1);
      break;
    case GDK_KEY_plus:
    case GDK_KEY_equal:
    case GDK_KEY_KP_Add:
      zoom_about_centre(picture, viewer_view_zoom_in(current_zoom(picture)));
      break;
    case GDK_KEY_minus:
    case GDK_KEY_KP_Subtract:
      zoom_about_centre(picture, viewer_view_zoom_out(current_zoom(picture)));
      break;
    case GDK_KEY_Left:
    case GDK_KEY_Right: {
      GtkAdjustment* a = hadjustment(picture);
      const double step = gtk_adjustment_get_step_increment(a);
      scroll_by(a, key == GDK_KEY_Left ? -step : step);
      break;
    }
    case GDK_KEY_Up:
    case GDK_KEY_Down: {
      GtkAdjustment* a = vadjustment(picture);
      const double step = gtk_adjustment_get_step_increment(a);
      scroll_by(a, key == GDK_KEY_Up ? -step : step);
      break;
    }
    case GDK_KEY_Page_Up:
    case GDK_KEY_Page_Down: {
      GtkAdjustment* a = vadjustment(picture);
      const double page = gtk_adjustment_get_page_increment(a);
      scroll_by(a, key == GDK_KEY_Page_Up ? -page : page);
      break;
    }
    default:
      // Once the input has ended the buttons are the user's to reach by keyboard
      // (Tab, space, Return): only the transfer's stop must never be a key.
      return !input_ended();
  }
  return TRUE;
}

std::string viewer_view_settings_path(void) {
  tarvel::GMemory<gchar> path(
      g_build_filename(g_get_user_config_dir(), "tarvel", "viewer.ini", nullptr));
  return path.get();
}

ViewerViewSettings viewer_view_read_settings(const std::string& path) {
  ViewerViewSettings settings;
  KeyFilePtr file(g_key_file_new());
  if (!g_key_file_load_from_file(file.get(), path.c_str(), G_KEY_FILE_NONE, nullptr))
    return settings;
  GError* error = nullptr;
  const gboolean fit = g_key_file_get_boolean(file.get(), "view", "fit", &error);
  tarvel::GErrorPtr owned(error);
  if (!error) settings.fit = fit;
  return settings;
}

void viewer_view_attach(GtkWidget* window, GtkWidget* picture, const ViewerViewSettings& settings) {
  g_signal_connect(window, "key-press-event", G_CALLBACK(key_pressed), picture);
  g_signal_connect(window, "window-state-event", G_CALLBACK(window_state_changed), nullptr);
  gtk_widget_add_events(picture, GDK_BUTTON_PRESS_MASK | GDK_BUTTON_RELEASE_MASK |
                                     GDK_BUTTON1_MOTION_MASK | GDK_SCROLL_MASK |
                                     GDK_SMOOTH_SCROLL_MASK);
  g_signal_connect(picture, "button-press-event", G_CALLBACK(button_pressed), nullptr);
  g_signal_connect(picture, "motion-notify-event", G_CALLBACK(pointer_moved), nullptr);
  g_signal_connect(picture, "button-release-event", G_CALLBACK(button_released), nullptr);
  g_signal_connect(picture, "scroll-event", G_CALLBACK(scrolled), nullptr);
  if (settings.fit) tarvel_picture_set_fit(TARVEL_PICTURE(picture), TRUE);
}
