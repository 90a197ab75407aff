#include "tarvelpicture.h"

#include <sys/mman.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <unordered_map>
#include <vector>

#include "tarvelimage.h"
#include "tarvellevels.h"
#include "tarvelrefptr.h"

namespace {

using SurfacePtr = tarvel::Owned<cairo_surface_t, cairo_surface_destroy>;
using PatternPtr = tarvel::Owned<cairo_pattern_t, cairo_pattern_destroy>;
using ContextPtr = tarvel::Owned<cairo_t, cairo_destroy>;

// A scaled view is drawn from tiles of this many device pixels a side, each made once
// from the nearest reduced copy and painted 1:1 on every redraw after that: a redraw
// of a scaled view then costs what a 1:1 one does, and only the tiles that rows have
// reached since are made again, only in the band those rows cover.
constexpr int kTile = 256;
// A tile is made in strips of this many rows, each always with the same extents: the
// filter's sampling positions then come out the same to the last bit however often a
// strip is made again (cairo splits the source offset by the extents drawn), and a
// tile made again where rows arrived matches one made whole.
constexpr int kStrip = 32;
// Tiles kept beyond those a redraw paints, so that scrolling back finds them.
constexpr gsize kSpareTiles = 8;

struct Tile {
  SurfacePtr surface;
  int dirty_top = 0;  // rows of the tile to make again; none when equal
  int dirty_bottom = 0;
  guint64 used = 0;  // the redraw that last painted it
};

// How a scaled view maps the picture: the tiles are valid for one mapping only.
struct Mapping {
  int width = 0, height = 0;  // displayed size, device pixels
  int level = 0;              // the reduced copy the tiles are made from
  bool operator==(const Mapping&) const = default;
};

// What the widget keeps for scaled views.
struct ScaledView {
  tarvel::ReducedCopies copies;
  std::unordered_map<guint64, Tile> tiles;
  Mapping mapping;
  guint64 redraws = 0;
  // Picture rows written since the tiles last saw them; none when equal.
  int dirty_first = 0;
  int dirty_end = 0;
  std::vector<guint32> scratch;  // a source region with its rows of one colour spelt out
};

}  // namespace

struct _TarvelPicture {
  GtkDrawingArea parent;
  int width;
  int height;
  guint32* pixels;  // width * height words 0x00RRGGBB (cairo's RGB24); null until the first row
  gsize pixels_size;
  // Per row: 0 when its pixels are in `pixels`, else kRowFilled | 0xRRGGBB when the row
  // is that colour throughout and its pages are left untouched.
  guint32* fill;
  gboolean failed;      // the picture for this size could not be made; already warned
  gboolean by_columns;  // written a column at a time (turned a quarter): small pages
  guint repaints;

  gboolean fit;
  double zoom;  // logical pixels per picture pixel, when not fitting
  int turns;    // quarter turns clockwise of the view (the picture itself stays as it is)
  GtkAdjustment* hadjustment;
  GtkAdjustment* vadjustment;
  GtkScrollablePolicy hscroll_policy;
  GtkScrollablePolicy vscroll_policy;
  ScaledView* scaled;
};

typedef struct {
  GtkDrawingAreaClass parent_class;
} TarvelPictureClass;

G_DEFINE_TYPE_WITH_CODE(TarvelPicture, tarvel_picture, GTK_TYPE_DRAWING_AREA,
                        G_IMPLEMENT_INTERFACE(GTK_TYPE_SCROLLABLE, nullptr))

namespace {

enum { PROP_0, PROP_HADJUSTMENT, PROP_VADJUSTMENT, PROP_HSCROLL_POLICY, PROP_VSCROLL_POLICY };

// Zoom limits: a picture shown no smaller than a speck and no larger than cairo's
// coordinates and the tiles' keys can take.
constexpr double kMinZoom = 1.0 / 1024;
constexpr double kMaxZoom = 32;
constexpr double kMaxDisplayed = double(1 << 22);  // device pixels a side

void drop_pixels(TarvelPicture* p) {
  if (p->pixels) munmap(p->pixels, p->pixels_size);
  p->pixels = nullptr;
  p->pixels_size = 0;
  g_free(p->fill);
  p->fill = nullptr;
  p->failed = FALSE;
  p->by_columns = FALSE;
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

tarvel::PictureLevel picture_level(TarvelPicture* p) {
  return {p->pixels, p->fill, p->width, p->height};
}

// Writes a row kept as one colour into its pixels, which then hold it.
void fill_pixels(TarvelPicture* p, int y) {
  const guint32 colour = 0xFF000000u | (p->fill[y] & 0xFFFFFFu);
  guint32* row = p->pixels + gsize(y) * p->width;
  for (int x = 0; x < p->width; ++x) row[x] = colour;
  p->fill[y] = 0;
}

// Rows first .. end - 1 have changed (in columns x_first .. x_end - 1): the reduced
// copies and the tiles follow.
void rows_changed(TarvelPicture* p, int first, int end, int x_first = 0, int x_end = G_MAXINT) {
  ScaledView& s = *p->scaled;
  s.copies.touch(first, end, x_first, x_end);
  if (s.dirty_first == s.dirty_end) {
    s.dirty_first = first;
    s.dirty_end = end;
  } else {
    s.dirty_first = MIN(s.dirty_first, first);
    s.dirty_end = MAX(s.dirty_end, end);
  }
}

// ---- Geometry ----

int allocated_width(TarvelPicture* p) {
  return MAX(gtk_widget_get_allocated_width(GTK_WIDGET(p)), 1);
}

int allocated_height(TarvelPicture* p) {
  return MAX(gtk_widget_get_allocated_height(GTK_WIDGET(p)), 1);
}

// The picture's size as the view shows it: turned a quarter, width and height swap.
// Everything the window sees (fit, zoom anchors, scrolling, the size asked for) is
// in the view's orientation; only drawing deals with the picture's own.
bool sideways(TarvelPicture* p) {
  return p->turns % 2 != 0;
}

int view_width(TarvelPicture* p) {
  return sideways(p) ? p->height : p->width;
}

int view_height(TarvelPicture* p) {
  return sideways(p) ? p->width : p->height;
}

double clamp_zoom(TarvelPicture* p, double zoom) {
  const int side = MAX(MAX(p->width, p->height), 1);
  const int f = gtk_widget_get_scale_factor(GTK_WIDGET(p));
  const double most = MIN(kMaxZoom, kMaxDisplayed / (double(side) * f));
  return CLAMP(zoom, MIN(kMinZoom, most), most);
}

double fit_zoom(TarvelPicture* p) {
  if (p->width <= 0 || p->height <= 0) return 1;
  const double z =
      MIN(double(allocated_width(p)) / view_width(p), double(allocated_height(p)) / view_height(p));
  return MIN(z, 1.0);
}

double shown_zoom(TarvelPicture* p) {
  return p->fit ? fit_zoom(p) : p->zoom;
}

// The picture's displayed size in logical pixels at a zoom, in the view's orientation;
// fit's never exceeds the allocation.
void displayed_size(TarvelPicture* p, double zoom, int* dw, int* dh) {
  *dw = p->width > 0 ? MAX(1, int(std::lround(view_width(p) * zoom))) : 0;
  *dh = p->height > 0 ? MAX(1, int(std::lround(view_height(p) * zoom))) : 0;
  if (p->fit) {
    *dw = MIN(*dw, allocated_width(p));
    *dh = MIN(*dh, allocated_height(p));
  }
}

// One axis of the view: the picture centred when it is smaller than the allocation,
// else scrolled by the adjustment.
double axis_offset(int displayed, int allocated, GtkAdjustment* adjustment) {
  if (displayed <= allocated) return (allocated - displayed) / 2;
  return -std::round(gtk_adjustment_get_value(adjustment));
}

void configure_axis(GtkAdjustment* adjustment, int displayed, int allocated, double value) {
  const double upper = MAX(displayed, allocated);
  gtk_adjustment_configure(adjustment, CLAMP(value, 0, upper - allocated), 0, upper,
                           allocated * 0.1, allocated * 0.9, allocated);
}

void configure_adjustments(TarvelPicture* p, double hvalue, double vvalue) {
  int dw, dh;
  displayed_size(p, shown_zoom(p), &dw, &dh);
  configure_axis(p->hadjustment, dw, allocated_width(p), hvalue);
  configure_axis(p->vadjustment, dh, allocated_height(p), vvalue);
}

void view_changed(TarvelPicture* p, double hvalue, double vvalue) {
  configure_adjustments(p, hvalue, vvalue);
  gtk_widget_queue_resize(GTK_WIDGET(p));
  gtk_widget_queue_draw(GTK_WIDGET(p));
}

// ---- Drawing ----

// The 1:1 case, device pixel for picture pixel: bands of rows held in pixels are
// wrapped and painted straight from the picture; rows of one colour are filled with
// it. Only the visible part is wrapped: the picture may be larger than one cairo
// surface can be. (ox, oy) and the clip are in device pixels.
void draw_direct(TarvelPicture* p, cairo_t* cr, int ox, int oy, const GdkRectangle& clip) {
  int x0 = MAX(clip.x - ox, 0), y0 = MAX(clip.y - oy, 0);
  int x1 = MIN(clip.x + clip.width - ox, p->width), y1 = MIN(clip.y + clip.height - oy, p->height);
  if (x0 >= x1 || y0 >= y1) return;
  const int stride = p->width * 4;
  for (int y = y0; y < y1;) {
    const guint32 f = p->fill[y];
    int end = y + 1;
    while (end < y1 && p->fill[end] == f) ++end;
    if (f == 0) {
      auto* data = reinterpret_cast<unsigned char*>(p->pixels) + gsize(y) * stride + gsize(x0) * 4;
      SurfacePtr s(
          cairo_image_surface_create_for_data(data, CAIRO_FORMAT_RGB24, x1 - x0, end - y, stride));
      cairo_set_source_surface(cr, s.get(), ox + x0, oy + y);
      cairo_rectangle(cr, ox + x0, oy + y, x1 - x0, end - y);
      cairo_fill(cr);
    } else {
      cairo_set_source_rgb(cr, ((f >> 16) & 0xFF) / 255.0, ((f >> 8) & 0xFF) / 255.0,
                           (f & 0xFF) / 255.0);
      cairo_rectangle(cr, ox + x0, oy + y, x1 - x0, end - y);
      cairo_fill(cr);
    }
    y = end;
  }
}

// The reduced copy to scale from: the smallest that is still at least the displayed
// size, so that what is left is a reduction by less than two (or an enlargement).
int level_for(TarvelPicture* p, int displayed_width, int displayed_height) {
  const double scale =
      MAX(double(displayed_width) / p->width, double(displayed_height) / p->height);
  int k = 0;
  while (k < p->scaled->copies.count() && scale * double(2 << k) <= 1.0) ++k;
  return k;
}

// A surface over region [x0, x1) x [y0, y1) of a level: the level's own memory when
// every row there holds pixels, else a copy with the rows of one colour spelt out.
SurfacePtr level_region(ScaledView& s, const tarvel::PictureLevel& level, int x0, int y0, int x1,
                        int y1) {
  bool filled = false;
  for (int y = y0; y < y1 && !filled; ++y) filled = level.fill[y] != 0;
  const int w = x1 - x0, h = y1 - y0;
  if (!filled) {
    auto* data = reinterpret_cast<unsigned char*>(const_cast<guint32*>(level.row(y0) + x0));
    return SurfacePtr(
        cairo_image_surface_create_for_data(data, CAIRO_FORMAT_RGB24, w, h, level.width * 4));
  }
  s.scratch.resize(gsize(w) * gsize(h));
  for (int y = y0; y < y1; ++y) {
    guint32* out = s.scratch.data() + gsize(y - y0) * w;
    if (level.fill[y] != 0)
      std::fill(out, out + w, level.fill[y] & 0xFFFFFFu);
    else
      std::memcpy(out, level.row(y) + x0, gsize(w) * 4);
  }
  return SurfacePtr(cairo_image_surface_create_for_data(
      reinterpret_cast<unsigned char*>(s.scratch.data()), CAIRO_FORMAT_RGB24, w, h, w * 4));
}

// Makes rows [top, bottom) of tile (tx, ty) from the mapping's level: each device
// pixel the area it covers, by cairo's GOOD filter (a box filter for the reduction by
// less than two that is left, bilinear for an enlargement).
void make_tile_band(TarvelPicture* p, Tile& tile, int tx, int ty, int top, int bottom) {
  ScaledView& s = *p->scaled;
  const Mapping& m = s.mapping;
  const tarvel::PictureLevel level = m.level == 0 ? picture_level(p) : s.copies.level(m.level);
  // Device pixels per level pixel; a level pixel covers 2^level picture pixels.
  const double ax = double(m.width) / p->width * double(1 << m.level);
  const double ay = double(m.height) / p->height * double(1 << m.level);
  const int tile_x = tx * kTile, tile_y = ty * kTile;
  const int tile_w = cairo_image_surface_get_width(tile.surface.get());
  // The level region under the band, with room for the filter around it.
  constexpr int kMargin = 3;
  const int x0 = MAX(int(std::floor(tile_x / ax)) - kMargin, 0);
  const int x1 = MIN(int(std::ceil((tile_x + tile_w) / ax)) + kMargin, level.width);
  const int y0 = MAX(int(std::floor((tile_y + top) / ay)) - kMargin, 0);
  const int y1 = MIN(int(std::ceil((tile_y + bottom) / ay)) + kMargin, level.height);
  if (x0 >= x1 || y0 >= y1) return;
  SurfacePtr source = level_region(s, level, x0, y0, x1, y1);
  PatternPtr pattern(cairo_pattern_create_for_surface(source.get()));
  cairo_matrix_t matrix;
  cairo_matrix_init(&matrix, 1 / ax, 0, 0, 1 / ay, tile_x / ax - x0, tile_y / ay - y0);
  cairo_pattern_set_matrix(pattern.get(), &matrix);
  cairo_pattern_set_filter(pattern.get(), CAIRO_FILTER_GOOD);
  // The region's edges inside the level are beyond the filter's reach; at the level's
  // own edges, padding keeps the border from fading into black.
  cairo_pattern_set_extend(pattern.get(), CAIRO_EXTEND_PAD);
  ContextPtr cr(cairo_create(tile.surface.get()));
  cairo_rectangle(cr.get(), 0, top, tile_w, bottom - top);
  cairo_clip(cr.get());
  cairo_set_operator(cr.get(), CAIRO_OPERATOR_SOURCE);
  cairo_set_source(cr.get(), pattern.get());
  cairo_paint(cr.get());
}

// Tiles already made that rows written since cover, in the band they cover (with the
// filter's reach), are made again when next painted.
void mark_tiles(TarvelPicture* p) {
  ScaledView& s = *p->scaled;
  if (s.dirty_first == s.dirty_end) return;
  const int side = 1 << s.mapping.level;
  // Level rows reached, with the filter's margin, back in picture rows.
  const double first = double((s.dirty_first / side - 3) * side);
  const double end = double(((s.dirty_end - 1) / side + 4) * side);
  const int top = int(std::floor(first * s.mapping.height / p->height));
  const int bottom = int(std::ceil(end * s.mapping.height / p->height));
  s.dirty_first = s.dirty_end = 0;
  for (auto& [key, tile] : s.tiles) {
    const int tile_y = int(key >> 32) * kTile;
    const int h = cairo_image_surface_get_height(tile.surface.get());
    const int t = MAX(top - tile_y, 0), b = MIN(bottom - tile_y, h);
    if (t >= b) continue;
    if (tile.dirty_top == tile.dirty_bottom) {
      tile.dirty_top = t;
      tile.dirty_bottom = b;
    } else {
      tile.dirty_top = MIN(tile.dirty_top, t);
      tile.dirty_bottom = MAX(tile.dirty_bottom, b);
    }
  }
}

// Keeps the tiles this redraw painted and a few more, dropping the longest unused.
void evict_tiles(ScaledView& s, gsize painted) {
  const gsize keep = 2 * painted + kSpareTiles;
  if (s.tiles.size() <= keep) return;
  std::vector<std::pair<guint64, guint64>> by_use;  // (used, key)
  for (const auto& [key, tile] : s.tiles) by_use.emplace_back(tile.used, key);
  std::sort(by_use.begin(), by_use.end());
  for (gsize i = 0; i < by_use.size() - keep && by_use[i].first != s.redraws; ++i)
    s.tiles.erase(by_use[i].second);
}

// A scaled view: the displayed picture (dw x dh device pixels at (ox, oy)) in tiles.
void draw_scaled(TarvelPicture* p, cairo_t* cr, int ox, int oy, int dw, int dh,
                 const GdkRectangle& clip) {
  ScaledView& s = *p->scaled;
  Mapping m{dw, dh, level_for(p, dw, dh)};
  // The reduced copies catch up with the rows written since; without them (their
  // memory could not be had) the picture itself is scaled.
  if (m.level > 0 && !s.copies.update(picture_level(p), m.level)) m.level = 0;
  if (!(m == s.mapping)) {
    s.tiles.clear();
    s.mapping = m;
    s.dirty_first = s.dirty_end = 0;
  }
  mark_tiles(p);
  const int x0 = MAX(clip.x - ox, 0), y0 = MAX(clip.y - oy, 0);
  const int x1 = MIN(clip.x + clip.width - ox, dw), y1 = MIN(clip.y + clip.height - oy, dh);
  if (x0 >= x1 || y0 >= y1) return;
  ++s.redraws;
  gsize painted = 0;
  for (int ty = y0 / kTile; ty <= (y1 - 1) / kTile; ++ty)
    for (int tx = x0 / kTile; tx <= (x1 - 1) / kTile; ++tx) {
      Tile& tile = s.tiles[guint64(ty) << 32 | guint32(tx)];
      if (!tile.surface) {
        const int w = MIN(kTile, dw - tx * kTile), h = MIN(kTile, dh - ty * kTile);
        tile.surface.reset(cairo_image_surface_create(CAIRO_FORMAT_RGB24, w, h));
        tile.dirty_top = 0;
        tile.dirty_bottom = h;
      }
      if (tile.dirty_top < tile.dirty_bottom) {
        const int h = cairo_image_surface_get_height(tile.surface.get());
        for (int strip = tile.dirty_top / kStrip * kStrip; strip < tile.dirty_bottom;
             strip += kStrip)
          make_tile_band(p, tile, tx, ty, strip, MIN(strip + kStrip, h));
        tile.dirty_top = tile.dirty_bottom = 0;
      }
      tile.used = s.redraws;
      ++painted;
      const int left = MAX(x0, tx * kTile), top = MAX(y0, ty * kTile);
      const int right = MIN(x1, (tx + 1) * kTile), bottom = MIN(y1, (ty + 1) * kTile);
      cairo_set_source_surface(cr, tile.surface.get(), ox + tx * kTile, oy + ty * kTile);
      cairo_rectangle(cr, ox + left, oy + top, right - left, bottom - top);
      cairo_fill(cr);
    }
  evict_tiles(s, painted);
}

// Turns the context so that the picture's own orientation, dw x dh device pixels from
// (0, 0), lands turned in the view from its origin; returns the clip (view
// coordinates from that origin) as a rectangle of the picture's orientation. A
// quarter turn with whole-pixel offsets moves pixels without resampling them.
GdkRectangle turn_view(cairo_t* cr, int turns, int dw, int dh, const GdkRectangle& clip) {
  const int u0 = clip.x, v0 = clip.y, u1 = clip.x + clip.width, v1 = clip.y + clip.height;
  cairo_matrix_t m;
  switch (turns) {
    case 1:  // (x, y) shows at (dh - y, x)
      cairo_matrix_init(&m, 0, 1, -1, 0, dh, 0);
      cairo_transform(cr, &m);
      return {v0, dh - u1, v1 - v0, u1 - u0};
    case 2:  // at (dw - x, dh - y)
      cairo_matrix_init(&m, -1, 0, 0, -1, dw, dh);
      cairo_transform(cr, &m);
      return {dw - u1, dh - v1, u1 - u0, v1 - v0};
    case 3:  // at (y, dw - x)
      cairo_matrix_init(&m, 0, -1, 1, 0, 0, dw);
      cairo_transform(cr, &m);
      return {dw - v1, u0, v1 - v0, u1 - u0};
    default:
      return clip;
  }
}

gboolean draw(GtkWidget* w, cairo_t* cr) noexcept {
  TarvelPicture* p = TARVEL_PICTURE(w);
  if (!p->pixels) return FALSE;
  GdkRectangle clip;
  if (!gdk_cairo_get_clip_rectangle(cr, &clip)) return FALSE;
  // Everything below is in device pixels: with a desktop scale of 2, a logical pixel
  // is 2 x 2 of them, and a scaled view is made at the device's own resolution.
  const int f = gtk_widget_get_scale_factor(w);
  int vw, vh;  // as the view shows it
  displayed_size(p, shown_zoom(p), &vw, &vh);
  const int ox = int(axis_offset(vw, allocated_width(p), p->hadjustment)) * f;
  const int oy = int(axis_offset(vh, allocated_height(p), p->vadjustment)) * f;
  // The picture's own orientation from here on: the view turns it as it paints.
  const int dw = (sideways(p) ? vh : vw) * f, dh = (sideways(p) ? vw : vh) * f;
  cairo_save(cr);
  cairo_scale(cr, 1.0 / f, 1.0 / f);
  cairo_translate(cr, ox, oy);
  const GdkRectangle device_clip = turn_view(
      cr, p->turns, dw, dh, {clip.x * f - ox, clip.y * f - oy, clip.width * f, clip.height * f});
  if (dw == p->width && dh == p->height)
    draw_direct(p, cr, 0, 0, device_clip);
  else
    draw_scaled(p, cr, 0, 0, dw, dh, device_clip);
  cairo_restore(cr);
  return FALSE;
}

// ---- Size and scrolling ----

void get_preferred_width(GtkWidget* w, gint* minimum, gint* natural) noexcept {
  TarvelPicture* p = TARVEL_PICTURE(w);
  int dw, dh;
  displayed_size(p, p->zoom, &dw, &dh);
  // Fitted, the picture never needs scrolling.
  *minimum = *natural = p->fit ? 1 : dw;
}

void get_preferred_height(GtkWidget* w, gint* minimum, gint* natural) noexcept {
  TarvelPicture* p = TARVEL_PICTURE(w);
  int dw, dh;
  displayed_size(p, p->zoom, &dw, &dh);
  *minimum = *natural = p->fit ? 1 : dh;
}

void size_allocate(GtkWidget* w, GtkAllocation* allocation) noexcept {
  GTK_WIDGET_CLASS(tarvel_picture_parent_class)->size_allocate(w, allocation);
  TarvelPicture* p = TARVEL_PICTURE(w);
  configure_adjustments(p, gtk_adjustment_get_value(p->hadjustment),
                        gtk_adjustment_get_value(p->vadjustment));
}

void value_changed(GtkAdjustment*, gpointer data) noexcept {
  gtk_widget_queue_draw(GTK_WIDGET(data));
}

void set_adjustment(TarvelPicture* p, GtkAdjustment** slot, GtkAdjustment* adjustment) {
  if (adjustment && adjustment == *slot) return;
  if (*slot) {
    g_signal_handlers_disconnect_by_data(*slot, p);
    g_object_unref(*slot);
  }
  if (!adjustment) adjustment = gtk_adjustment_new(0, 0, 0, 0, 0, 0);
  *slot = GTK_ADJUSTMENT(g_object_ref_sink(adjustment));
  g_signal_connect(adjustment, "value-changed", G_CALLBACK(value_changed), p);
}

void set_property(GObject* object, guint id, const GValue* value, GParamSpec* spec) noexcept {
  TarvelPicture* p = TARVEL_PICTURE(object);
  switch (id) {
    case PROP_HADJUSTMENT:
      set_adjustment(p, &p->hadjustment, GTK_ADJUSTMENT(g_value_get_object(value)));
      configure_adjustments(p, 0, gtk_adjustment_get_value(p->vadjustment));
      break;
    case PROP_VADJUSTMENT:
      set_adjustment(p, &p->vadjustment, GTK_ADJUSTMENT(g_value_get_object(value)));
      configure_adjustments(p, gtk_adjustment_get_value(p->hadjustment), 0);
      break;
    case PROP_HSCROLL_POLICY:
      p->hscroll_policy = GtkScrollablePolicy(g_value_get_enum(value));
      break;
    case PROP_VSCROLL_POLICY:
      p->vscroll_policy = GtkScrollablePolicy(g_value_get_enum(value));
      break;
    default:
      G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, spec);
  }
}

void get_property(GObject* object, guint id, GValue* value, GParamSpec* spec) noexcept {
  TarvelPicture* p = TARVEL_PICTURE(object);
  switch (id) {
    case PROP_HADJUSTMENT:
      g_value_set_object(value, p->hadjustment);
      break;
    case PROP_VADJUSTMENT:
      g_value_set_object(value, p->vadjustment);
      break;
    case PROP_HSCROLL_POLICY:
      g_value_set_enum(value, p->hscroll_policy);
      break;
    case PROP_VSCROLL_POLICY:
      g_value_set_enum(value, p->vscroll_policy);
      break;
    default:
      G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, spec);
  }
}

void scale_factor_changed(GObject* object, GParamSpec*, gpointer) noexcept {
  gtk_widget_queue_draw(GTK_WIDGET(object));
}

// The adjustments are let go only in finalize: the scrolled window around the picture
// sets them again while it is destroyed, and the picture then sizes them by each other,
// so neither may be missing in between.
void dispose(GObject* object) noexcept {
  TarvelPicture* p = TARVEL_PICTURE(object);
  for (GtkAdjustment* adjustment : {p->hadjustment, p->vadjustment})
    g_signal_handlers_disconnect_by_data(adjustment, p);
  G_OBJECT_CLASS(tarvel_picture_parent_class)->dispose(object);
}

void finalize(GObject* object) noexcept {
  TarvelPicture* p = TARVEL_PICTURE(object);
  drop_pixels(p);
  delete p->scaled;
  for (GtkAdjustment** slot : {&p->hadjustment, &p->vadjustment}) {
    g_signal_handlers_disconnect_by_data(*slot, p);
    g_clear_object(slot);
  }
  G_OBJECT_CLASS(tarvel_picture_parent_class)->finalize(object);
}

}  // namespace

static void tarvel_picture_class_init(TarvelPictureClass* klass) {
  GtkWidgetClass* widget_class = GTK_WIDGET_CLASS(klass);
  widget_class->get_preferred_width = get_preferred_width;
  widget_class->get_preferred_height = get_preferred_height;
  widget_class->size_allocate = size_allocate;
  widget_class->draw = draw;
  GObjectClass* object_class = G_OBJECT_CLASS(klass);
  object_class->set_property = set_property;
  object_class->get_property = get_property;
  object_class->dispose = dispose;
  object_class->finalize = finalize;
  g_object_class_override_property(object_class, PROP_HADJUSTMENT, "hadjustment");
  g_object_class_override_property(object_class, PROP_VADJUSTMENT, "vadjustment");
  g_object_class_override_property(object_class, PROP_HSCROLL_POLICY, "hscroll-policy");
  g_object_class_override_property(object_class, PROP_VSCROLL_POLICY, "vscroll-policy");
}

static void tarvel_picture_init(TarvelPicture* p) {
  p->zoom = 1;
  p->scaled = new ScaledView;
  set_adjustment(p, &p->hadjustment, nullptr);
  set_adjustment(p, &p->vadjustment, nullptr);
  g_signal_connect(p, "notify::scale-factor", G_CALLBACK(scale_factor_changed), nullptr);
}

GtkWidget* tarvel_picture_new(void) {
  return GTK_WIDGET(g_object_new(TARVEL_TYPE_PICTURE, nullptr));
}

void tarvel_picture_set_size(TarvelPicture* p, int width, int height) {
  if (width == p->width && height == p->height) return;
  drop_pixels(p);
  p->width = MAX(width, 0);
  p->height = MAX(height, 0);
  p->scaled->copies.reset(p->width, p->height);
  p->scaled->tiles.clear();
  p->scaled->mapping = Mapping{};
  p->scaled->dirty_first = p->scaled->dirty_end = 0;
  if (!p->fit) p->zoom = clamp_zoom(p, p->zoom);
  configure_adjustments(p, 0, 0);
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
  rows_changed(p, y, y + 1);
}

void tarvel_picture_draw_column(TarvelPicture* p, int x, const guchar* rgb, int height) {
  if (x < 0 || x >= p->width || !make_pixels(p)) return;
  if (!p->by_columns) {
    p->by_columns = TRUE;
    tarvel_picture_pages_for_columns(p->pixels, p->pixels_size);
  }
  const int n = MIN(height, p->height);
  guint32* out = p->pixels + x;
  for (int y = 0; y < n; ++y, rgb += 3, out += p->width) {
    // A row kept as one colour gets its pixels before one of them changes.
    if (G_UNLIKELY(p->fill[y] != 0)) fill_pixels(p, y);
    *out = 0xFF000000u | (guint32(rgb[0]) << 16) | (guint32(rgb[1]) << 8) | rgb[2];
  }
  // Every row the column crosses has changed, there.
  if (n > 0) rows_changed(p, 0, n, x, x + 1);
}

void tarvel_picture_fill_rows(TarvelPicture* p, int first, int end, guint32 colour) {
  if (!make_pixels(p)) return;
  first = MAX(first, 0);
  end = MIN(end, p->height);
  if (first >= end) return;
  for (int y = first; y < end; ++y) p->fill[y] = tarvel::kRowFilled | (colour & 0xFFFFFFu);
  rows_changed(p, first, end);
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

void tarvel_picture_set_fit(TarvelPicture* p, gboolean fit) {
  if (p->fit == !!fit) return;
  if (!fit) p->zoom = clamp_zoom(p, fit_zoom(p));
  p->fit = !!fit;
  view_changed(p, 0, 0);
}

gboolean tarvel_picture_get_fit(TarvelPicture* p) {
  return p->fit;
}

void tarvel_picture_set_zoom(TarvelPicture* p, double zoom, double anchor_x, double anchor_y) {
  // The picture point under the anchor, from the view as it is now.
  int dw, dh;
  displayed_size(p, shown_zoom(p), &dw, &dh);
  const double ox = axis_offset(dw, allocated_width(p), p->hadjustment);
  const double oy = axis_offset(dh, allocated_height(p), p->vadjustment);
  const double px = dw > 0 ? (anchor_x - ox) * view_width(p) / dw : 0;
  const double py = dh > 0 ? (anchor_y - oy) * view_height(p) / dh : 0;
  p->fit = FALSE;
  p->zoom = clamp_zoom(p, zoom);
  displayed_size(p, p->zoom, &dw, &dh);
  // The same point under the anchor again; configuring clamps it to what can scroll.
  const double hvalue = p->width > 0 ? px * dw / view_width(p) - anchor_x : 0;
  const double vvalue = p->height > 0 ? py * dh / view_height(p) - anchor_y : 0;
  view_changed(p, hvalue, vvalue);
}

double tarvel_picture_get_zoom(TarvelPicture* p) {
  return shown_zoom(p);
}

void tarvel_picture_turn(TarvelPicture* p, int quarters) {
  // The point at the centre of the view, as a share of the displayed picture.
  const double cx = allocated_width(p) / 2.0, cy = allocated_height(p) / 2.0;
  int dw, dh;
  displayed_size(p, shown_zoom(p), &dw, &dh);
  double fx = dw > 0 ? (cx - axis_offset(dw, allocated_width(p), p->hadjustment)) / dw : 0.5;
  double fy = dh > 0 ? (cy - axis_offset(dh, allocated_height(p), p->vadjustment)) / dh : 0.5;
  quarters = ((quarters % 4) + 4) % 4;
  for (int i = 0; i < quarters; ++i) {  // a quarter clockwise: the left edge becomes the top
    const double t = fx;
    fx = 1 - fy;
    fy = t;
  }
  p->turns = (p->turns + quarters) % 4;
  // Fit, if on, follows the turned size; the same point comes to the centre again.
  displayed_size(p, shown_zoom(p), &dw, &dh);
  view_changed(p, fx * dw - cx, fy * dh - cy);
}

int tarvel_picture_get_turns(TarvelPicture* p) {
  return p->turns;
}

void tarvel_picture_view_memory(TarvelPicture* p, gsize* reduced, gsize* tiles) {
  *reduced = p->scaled->copies.bytes();
  *tiles = 0;
  for (const auto& [key, tile] : p->scaled->tiles) {
    cairo_surface_t* s = tile.surface.get();
    *tiles += gsize(cairo_image_surface_get_stride(s)) * cairo_image_surface_get_height(s);
  }
}
