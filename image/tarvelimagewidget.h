// The image display that paints into a TarvelPicture widget: the one the viewer uses.
#pragma once

#include <gtk/gtk.h>

#include "tarvelimage.h"

G_BEGIN_DECLS

// width and height are the display size; 0 takes the image's own. The text is not used.
TarvelImage* tarvel_image_new(int width, int height, const char* text, int background);
GtkWidget* tarvel_image_widget(TarvelImage* image);

G_END_DECLS
