// TarvelPicture: the widget that holds the image display's RGB picture. Copying a
// row only changes the picture; the screen is painted on exposure or when the
// image display asks for a whole-widget repaint.
//
// The picture itself always stays at 1:1 and upright; the widget shows it 1:1 (one
// picture pixel per logical pixel), scaled to fit its allocation, or at a zoom, and
// turned by quarters when the user asks. It scrolls itself
// (GtkScrollable): a scrolled window gives it the visible area and its adjustments.
#pragma once

#include <gtk/gtk.h>

G_BEGIN_DECLS

#define TARVEL_TYPE_PICTURE (tarvel_picture_get_type())
#define TARVEL_PICTURE(obj) (G_TYPE_CHECK_INSTANCE_CAST((obj), TARVEL_TYPE_PICTURE, TarvelPicture))
#define TARVEL_IS_PICTURE(obj) (G_TYPE_CHECK_INSTANCE_TYPE((obj), TARVEL_TYPE_PICTURE))

typedef struct _TarvelPicture TarvelPicture;

GType tarvel_picture_get_type(void);
GtkWidget* tarvel_picture_new(void);

// Sets the picture's size. A different size drops the picture; the layout is not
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

// Fit: the whole picture scaled down into the allocation, aspect kept, centred, never
// enlarged; it follows the allocation. Off, the picture is shown at its zoom.
void tarvel_picture_set_fit(TarvelPicture* picture, gboolean fit);
gboolean tarvel_picture_get_fit(TarvelPicture* picture);

// Shows the picture at `zoom` logical pixels per picture pixel (1 is 1:1), leaving fit,
// with the picture point under (anchor_x, anchor_y) (widget coordinates) kept there as
// far as scrolling allows. The zoom is held within the limits the picture allows.
void tarvel_picture_set_zoom(TarvelPicture* picture, double zoom, double anchor_x, double anchor_y);
// The zoom shown: fit's own when fitting.
double tarvel_picture_get_zoom(TarvelPicture* picture);

// Turns the view by quarters clockwise (negative: counter-clockwise), keeping the
// picture point at the centre of the view there. Only the view turns: the picture,
// its rows and its pixels stay as they are, and rows still arriving land in place.
void tarvel_picture_turn(TarvelPicture* picture, int quarters);
// The view's quarter turns clockwise, 0 to 3.
int tarvel_picture_get_turns(TarvelPicture* picture);

// Memory held for scaled views, in bytes: the reduced copies (mapped; touched only
// where rows arrive) and the scaled tiles drawn from them.
void tarvel_picture_view_memory(TarvelPicture* picture, gsize* reduced, gsize* tiles);

G_END_DECLS
