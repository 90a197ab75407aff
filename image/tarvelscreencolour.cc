#include "tarvelscreencolour.h"

#include "tarvelcolour.h"

namespace {

// Far beyond a display profile (a few kilobytes; a few hundred with lookup tables):
// the property is anybody's to set.
constexpr glong kMostBytes = glong(4) << 20;

}  // namespace

gboolean tarvel_screen_colour_read(GdkScreen* screen) {
  if (screen == nullptr) return FALSE;
  GdkWindow* root = gdk_screen_get_root_window(screen);
  GdkAtom type = GDK_NONE;
  gint format = 0, length = 0;
  guchar* data = nullptr;
  const gboolean found =
      gdk_property_get(root, gdk_atom_intern_static_string("_ICC_PROFILE"), GDK_NONE, 0, kMostBytes,
                       FALSE, &type, &format, &length, &data);
  gboolean taken = FALSE;
  if (found && format == 8 && length > 0) taken = tarvel_colour_set_target(data, gsize(length));
  g_free(data);
  return taken;
}
