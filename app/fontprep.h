// Font preparation: the stop button's label is laid out on a thread of its own
// while the main thread reads the toolkit's theme, in a font map that the main
// thread then takes over. Loading the font configuration, finding a font for the
// Korean text and measuring it is most of the work between the theme and the first
// mapped window; done beside the theme, the window's first sizing finds it all done.
#pragma once

#include <gtk/gtk.h>

// Starts the preparation for `text_euckr`, laid out as the toolkit will lay out a
// label on `screen`. Call once, after gtk_init. Without a thread (none could be
// started) nothing is prepared and the toolkit does the work itself, as before.
void viewer_fonts_prepare(GdkScreen* screen, const char* text_euckr);

// A context set up as the preparation sets up its own: the font, resolution and
// font options the toolkit will give a label on `screen`, in `map`. The caller
// owns it. (The preparation pays off only where these match the toolkit's.)
PangoContext* viewer_fonts_context(GdkScreen* screen, PangoFontMap* map);

// Waits for the preparation and makes its font map this thread's default, which
// the toolkit's text then uses. Does nothing when nothing was started or after the
// first call. Call before the first widget that shows text is sized.
void viewer_fonts_ready(void);
