#include "tarvelpicture.h"

#include <sys/mman.h>

#include <cstring>

#include "tarvelimage.h"
#include "tarvelrefptr.h"

struct _TarvelPicture {
  GtkDrawingArea parent;
  int width;
  int height;
  guint32* pixels;  // width * height words 0x00RRGGBB (cairo's RGB24); null until the first row
  gsize pixels_size;
  // Per row: 0 when its pixels are in `pixels`, else kFilled | 0xRRGGBB when the row
  // is that colour throughout and its pages are left untouched.
  guint32* fill;
  gboolean failed;  // the picture for this size could not be made; already warned
  guint repaints;
};

typedef struct {
  GtkDrawingAreaClass parent_class;
} TarvelPictureClass;

G_DEFINE_TYPE(TarvelPicture, tarvel_picture, GTK_TYPE_DRAWING_AREA)

namespace {

constexpr guint32 kFilled = 0x01000000;

void drop_pixels(TarvelPicture* p) {
  if (p->pixels) munmap(p->pixels, p->pixels_size);
  p->pixels = nullptr;
  p->pixels_size = 0;
  g_free(p->fill);
  p->fill = nullptr;
  p->failed = FALSE;
}

// The picture is the one allocation whose size the input chooses: capped, and
// allowed to fail. mmap gives zeroed (black) pages that are only touched as rows
// arrive, and can use huge pages, which makes the first touch of a large picture cheap.
gboolean make_pixels(TarvelPicture* p) {
  if (p->pixels) return TRUE;
  if (p->failed || p->width <= 0 || p->height <= 0) return FALSE;
  if (!tarvel_picture_too_large(p->width, p->height)) {
    gsize size = gsize(p->width) * gsize(p->height) * 4;
    void* mem = mmap(nullptr, size, PROT_READ | PROT_WRITE,
                     MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    tarvel::GMemory<guint32> fill(
        static_cast<guint32*>(g_try_malloc0(gsize(p->height) * sizeof(guint32))));
    if (mem != MAP_FAILED && fill) {
#ifdef MADV_HUGEPAGE
      if (size >= (gsize(2) << 20)) madvise(mem, size, MADV_HUGEPAGE);
#endif
      p->pixels = static_cast<guint32*>(mem);
      p->pixels_size = size;
      p->fill = fill.release();
      return TRUE;
    }
    if (mem != MAP_FAILED) munmap(mem, size);
  }
  p->failed = TRUE;
  g_warning("image of %d x %d pixels is too large to show", p->width, p->height);
  return FALSE;
}

// Writes a row kept as one colour into its pixels, which then hold it.
void fill_pixels(TarvelPicture* p, int y) {
  const guint32 colour = 0xFF000000u | (p->fill[y] & 0xFFFFFFu);
  guint32* row = p->pixels + gsize(y) * p->width;
  for (int x = 0; x < p->width; ++x) row[x] = colour;
  p->fill[y] = 0;
}

void get_preferred_width(GtkWidget* w, gint* minimum, gint* natural) noexcept {
  *minimum = *natural = TARVEL_PICTURE(w)->width;
}

void get_preferred_height(GtkWidget* w, gint* minimum, gint* natural) noexcept {
  *minimum = *natural = TARVEL_PICTURE(w)->height;
}

gboolean draw(GtkWidget* w, cairo_t* cr) noexcept {
  TarvelPicture* p = TARVEL_PICTURE(w);
  if (!p->pixels) return FALSE;
  // Centred when given more room than the picture needs.
  const int ox = MAX(0, (gtk_widget_get_allocated_width(w) - p->width) / 2);
  const int oy = MAX(0, (gtk_widget_get_allocated_height(w) - p->height) / 2);
  GdkRectangle clip;
  if (!gdk_cairo_get_clip_rectangle(cr, &clip)) return FALSE;
  // Only the visible part is wrapped and painted; the picture itself may be larger
  // than one cairo surface can be.
  int x0 = MAX(clip.x - ox, 0), y0 = MAX(clip.y - oy, 0);
  int x1 = MIN(clip.x + clip.width - ox, p->width), y1 = MIN(clip.y + clip.height - oy, p->height);
  if (x0 >= x1 || y0 >= y1) return FALSE;
  // Bands of rows held in pixels are wrapped and painted; rows of one colour are
  // filled with it.
  const int stride = p->width * 4;
  for (int y = y0; y < y1;) {
    const guint32 f = p->fill[y];
    int end = y + 1;
    while (end < y1 && p->fill[end] == f) ++end;
    if (f == 0) {
      auto* data = reinterpret_cast<unsigned char*>(p->pixels) + gsize(y) * stride + gsize(x0) * 4;
      cairo_surface_t* s =
          cairo_image_surface_create_for_data(data, CAIRO_FORMAT_RGB24, x1 - x0, end - y, stride);
      cairo_set_source_surface(cr, s, ox + x0, oy + y);
      cairo_rectangle(cr, ox + x0, oy + y, x1 - x0, end - y);
      cairo_fill(cr);
      cairo_surface_destroy(s);
    } else {
      cairo_set_source_rgb(cr, ((f >> 16) & 0xFF) / 255.0, ((f >> 8) & 0xFF) / 255.0,
                           (f & 0xFF) / 255.0);
      cairo_rectangle(cr, ox + x0, oy + y, x1 - x0, end - y);
      cairo_fill(cr);
    }
    y = end;
  }
  return FALSE;
}

void finalize(GObject* object) noexcept {
  drop_pixels(TARVEL_PICTURE(object));
  G_OBJECT_CLASS(tarvel_picture_parent_class)->finalize(object);
}

}  // namespace

static void tarvel_picture_class_init(TarvelPictureClass* klass) {
  GtkWidgetClass* widget_class = GTK_WIDGET_CLASS(klass);
  widget_class->get_preferred_width = get_preferred_width;
  widget_class->get_preferred_height = get_preferred_height;
  widget_class->draw = draw;
  G_OBJECT_CLASS(klass)->finalize = finalize;
}

static void tarvel_picture_init(TarvelPicture*) {}

GtkWidget* tarvel_picture_new(void) {
  return GTK_WIDGET(g_object_new(TARVEL_TYPE_PICTURE, nullptr));
}

void tarvel_picture_set_size(TarvelPicture* p, int width, int height) {
  if (width == p->width && height == p->height) return;
  drop_pixels(p);
  p->width = MAX(width, 0);
  p->height = MAX(height, 0);
}

void tarvel_picture_get_size(TarvelPicture* p, int* width, int* height) {
  *width = p->width;
  *height = p->height;
}

gboolean tarvel_picture_ready(TarvelPicture* p) {
  return make_pixels(p);
}

void tarvel_picture_draw_row(TarvelPicture* p, int y, const guchar* rgb, int width) {
  if (y < 0 || y >= p->height || !make_pixels(p)) return;
  const int n = MIN(width, p->width);
  guint32* out = p->pixels + gsize(y) * p->width;
  for (int x = 0; x < n; ++x, rgb += 3)
    out[x] = 0xFF000000u | (guint32(rgb[0]) << 16) | (guint32(rgb[1]) << 8) | rgb[2];
  p->fill[y] = 0;
}

void tarvel_picture_draw_column(TarvelPicture* p, int x, const guchar* rgb, int height) {
  if (x < 0 || x >= p->width || !make_pixels(p)) return;
  const int n = MIN(height, p->height);
  guint32* out = p->pixels + x;
  for (int y = 0; y < n; ++y, rgb += 3, out += p->width) {
    // A row kept as one colour gets its pixels before one of them changes.
    if (G_UNLIKELY(p->fill[y] != 0)) fill_pixels(p, y);
    *out = 0xFF000000u | (guint32(rgb[0]) << 16) | (guint32(rgb[1]) << 8) | rgb[2];
  }
}

void tarvel_picture_fill_rows(TarvelPicture* p, int first, int end, guint32 colour) {
  if (!make_pixels(p)) return;
  first = MAX(first, 0);
  end = MIN(end, p->height);
  for (int y = first; y < end; ++y) p->fill[y] = kFilled | (colour & 0xFFFFFFu);
}

void tarvel_picture_repaint(TarvelPicture* p) {
  p->repaints++;
  GtkWidget* w = GTK_WIDGET(p);
  if (!gtk_widget_get_mapped(w)) return;
  gtk_widget_queue_draw(w);
  GdkWindow* window = gtk_widget_get_window(w);
  if (window) {
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    gdk_window_process_updates(window, FALSE);
    G_GNUC_END_IGNORE_DEPRECATIONS
  }
}

guint tarvel_picture_repaint_count(TarvelPicture* p) {
  return p->repaints;
}

gint64 tarvel_picture_pixel(TarvelPicture* p, int x, int y) {
  if (!p->pixels || x < 0 || y < 0 || x >= p->width || y >= p->height) return -1;
  if (p->fill[y] != 0) return p->fill[y] & 0xFFFFFFu;
  return p->pixels[gsize(y) * p->width + x] & 0xFFFFFFu;
}
