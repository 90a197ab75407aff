// TarvelPicture: the widget that holds the image display's RGB picture. Copying a
// row only changes the picture; the screen is painted on exposure or when the
// image display asks for a whole-widget repaint.
#pragma once

#include <gtk/gtk.h>

G_BEGIN_DECLS

#define TARVEL_TYPE_PICTURE (tarvel_picture_get_type())
#define TARVEL_PICTURE(obj) (G_TYPE_CHECK_INSTANCE_CAST((obj), TARVEL_TYPE_PICTURE, TarvelPicture))
#define TARVEL_IS_PICTURE(obj) (G_TYPE_CHECK_INSTANCE_TYPE((obj), TARVEL_TYPE_PICTURE))

typedef struct _TarvelPicture TarvelPicture;

GType tarvel_picture_get_type(void);
GtkWidget* tarvel_picture_new(void);

// Sets the requested size. A different size drops the picture; the layout is not
// recomputed by this call.
void tarvel_picture_set_size(TarvelPicture* picture, int width, int height);
void tarvel_picture_get_size(TarvelPicture* picture, int* width, int* height);

// Brings the picture into being (black) if it is not yet; false when there is none
// for this size (too large to hold; warned once).
gboolean tarvel_picture_ready(TarvelPicture* picture);

// Replaces row y of the picture by `width` RGB pixels. Rows at or beyond the height
// are ignored. The first row after a size change brings the picture into being, black.
void tarvel_picture_draw_row(TarvelPicture* picture, int y, const guchar* rgb, int width);

// Replaces column x of the picture, from the top, by `height` RGB pixels (rows
// beyond the picture's height ignored): how a row lands in a picture turned a quarter.
void tarvel_picture_draw_column(TarvelPicture* picture, int x, const guchar* rgb, int height);

// Makes rows first .. end - 1 the colour 0xRRGGBB throughout, without touching
// their pixels: a background over a huge picture costs nothing per pixel.
void tarvel_picture_fill_rows(TarvelPicture* picture, int first, int end, guint32 colour);

// Paints the whole widget at once when it is mapped; counts the requests.
void tarvel_picture_repaint(TarvelPicture* picture);
guint tarvel_picture_repaint_count(TarvelPicture* picture);

// The picture's pixel at (x, y) as 0xRRGGBB, or -1 when there is no picture there.
gint64 tarvel_picture_pixel(TarvelPicture* picture, int x, int y);

G_END_DECLS
