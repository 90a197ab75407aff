// The screen's colour profile, as colour managers publish it on X: the _ICC_PROFILE
// property of the screen's root window (ICC bytes, format 8). Read once by the window
// process, before the first picture, with plain property calls (no session bus, no
// settings daemon: those start threads, and the window keeps one for its fork).
#pragma once

#include <gtk/gtk.h>

G_BEGIN_DECLS

// Makes the screen's profile, when it has one, the target of every display's colour
// conversion (tarvel_colour_set_target). Returns whether one was taken.
gboolean tarvel_screen_colour_read(GdkScreen* screen);

G_END_DECLS
