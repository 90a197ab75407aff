#include "tarvelcompositor.h"

#include "tarvelcolour.h"

#include <algorithm>
#include <cstring>
#include <type_traits>
#include <vector>

namespace {

// Canvas pixels are 0xAARRGGBB words, not premultiplied.
constexpr guint32 kTransparent = 0;
constexpr guint32 kOpaque = 0xFF000000u;

struct Area {  // a part of the screen: columns [x0, x1), rows [y0, y1)
  int x0 = 0, y0 = 0, x1 = 0, y1 = 0;
  bool empty() const { return x0 >= x1 || y0 >= y1; }
  int width() const { return x1 - x0; }
};

}  // namespace

struct _TarvelCompositor {
  TarvelImage image{};  // first, so the record is a TarvelImage
  guint64 max_bytes = 0;
  int width = 0, height = 0;
  gboolean announced = FALSE, too_large = FALSE, closed = FALSE;
  guint32* canvas = nullptr;    // width * height words, owned; null when there is none
  guint32 palette[256] = {};    // the colour map as canvas words; alpha 0 at the transparent index
  TarvelImageFrame frame = {};  // the frame begun last
  Area area;                    // its placement, clipped to the screen
  gboolean frame_open = FALSE;
  gboolean left_out = FALSE;   // the frame begun is past the one to stop after
  std::vector<guint32> saved;  // its area as it was before it, when it is to be put back
  int begun = 0, ended = 0, pause_after = 0;
  int damage_first = 0, damage_end = 0;
  std::vector<guint32> row;  // one row converted to canvas words

  _TarvelCompositor() = default;
  _TarvelCompositor(const _TarvelCompositor&) = delete;
  _TarvelCompositor& operator=(const _TarvelCompositor&) = delete;
  // A smart pointer here would not keep the record a plain one that starts with its
  // image (not with every compiler's library).
  ~_TarvelCompositor() {
    g_free(canvas);
    tarvel_colour_free(&image);
  }
};

static_assert(std::is_standard_layout_v<_TarvelCompositor>, "the record must start with its image");

namespace {

TarvelCompositor* self(TarvelImage* image) {
  return reinterpret_cast<TarvelCompositor*>(image);
}

guint32* canvas_row(TarvelCompositor* c, int y) {
  return c->canvas + gsize(y) * gsize(c->width);
}

void damage(TarvelCompositor* c, int first, int end) {
  if (first >= end) return;
  if (c->damage_first >= c->damage_end) {
    c->damage_first = first;
    c->damage_end = end;
    return;
  }
  c->damage_first = std::min(c->damage_first, first);
  c->damage_end = std::max(c->damage_end, end);
}

// The frame's placement within the screen.
Area clip(const TarvelCompositor* c, const TarvelImageFrame& f) {
  auto within = [](gint64 v, int limit) { return int(std::clamp<gint64>(v, 0, limit)); };
  Area a;
  a.x0 = within(f.left, c->width);
  a.x1 = within(gint64(f.left) + std::max(f.width, 0), c->width);
  a.y0 = within(f.top, c->height);
  a.y1 = within(gint64(f.top) + std::max(f.height, 0), c->height);
  return a;
}

// n pixels of a decoder's row, from pixel `from`, as canvas words.
const guint32* convert(TarvelCompositor* c, const guchar* row, int from, int n) {
  if (c->row.size() < gsize(n)) c->row.resize(gsize(n));
  guint32* out = c->row.data();
  // The picture's colours first, over the whole span of the row that is used.
  TarvelImageType type = c->image.pixel_type;
  if (c->image.colour != nullptr && type != TARVEL_IMAGE_INDEXED) {
    row = tarvel_colour_convert(&c->image, row + gsize(from) * tarvel_image_bytes_per_pixel(type),
                                n, &type, nullptr);
    from = 0;
  }
  switch (type) {
    case TARVEL_IMAGE_INDEXED:
      row += from;
      for (int i = 0; i < n; ++i) out[i] = c->palette[row[i]];
      break;
    case TARVEL_IMAGE_RGB:
      row += gsize(from) * 3;
      for (int i = 0; i < n; ++i, row += 3)
        out[i] = kOpaque | guint32(row[0]) << 16 | guint32(row[1]) << 8 | row[2];
      break;
    case TARVEL_IMAGE_GRAY:
      row += from;
      for (int i = 0; i < n; ++i) out[i] = kOpaque | guint32(row[i]) * 0x010101u;
      break;
    case TARVEL_IMAGE_RGBA:
      row += gsize(from) * 4;
      for (int i = 0; i < n; ++i, row += 4)
        out[i] = guint32(row[3]) << 24 | guint32(row[0]) << 16 | guint32(row[1]) << 8 | row[2];
      break;
    case TARVEL_IMAGE_CMYK:
      row += gsize(from) * 4;
      for (int i = 0; i < n; ++i, row += 4) {
        guchar rgb[3];
        tarvel_image_cmyk_to_rgb(row, rgb, 1, FALSE);
        out[i] = kOpaque | guint32(rgb[0]) << 16 | guint32(rgb[1]) << 8 | rgb[2];
      }
      break;
    default:
      std::fill(out, out + n, kOpaque);
      break;
  }
  return out;
}

// Source over destination, both not premultiplied.
guint32 over(guint32 s, guint32 d) {
  const unsigned sa = s >> 24, da = d >> 24;
  const unsigned da_left = (da * (255 - sa) + 127) / 255;  // what shows of d through s
  const unsigned a = sa + da_left;
  if (a == 0) return kTransparent;
  guint32 out = guint32(a) << 24;
  for (int shift = 0; shift < 24; shift += 8) {
    const unsigned sc = (s >> shift) & 0xFF, dc = (d >> shift) & 0xFF;
    out |= guint32((sc * sa + dc * da_left + a / 2) / a) << shift;
  }
  return out;
}

void compose_span(guint32* dest, const guint32* src, int n, gboolean blend) {
  if (!blend) {
    std::memcpy(dest, src, gsize(n) * sizeof *dest);
    return;
  }
  for (int i = 0; i < n; ++i) {
    const guint32 s = src[i];
    const unsigned a = s >> 24;
    if (a == 255)
      dest[i] = s;
    else if (a != 0)
      dest[i] = over(s, dest[i]);
  }
}

// What a frame leaves behind when the next one begins.
void dispose(TarvelCompositor* c) {
  const Area& a = c->area;
  if (a.empty()) return;
  switch (c->frame.disposal) {
    case TARVEL_IMAGE_DISPOSE_BACKGROUND:
      for (int y = a.y0; y < a.y1; ++y) {
        guint32* r = canvas_row(c, y);
        std::fill(r + a.x0, r + a.x1, kTransparent);
      }
      break;
    case TARVEL_IMAGE_DISPOSE_PREVIOUS:
      if (c->saved.size() != gsize(a.width()) * gsize(a.y1 - a.y0)) return;
      for (int y = a.y0; y < a.y1; ++y)
        std::memcpy(canvas_row(c, y) + a.x0, c->saved.data() + gsize(y - a.y0) * a.width(),
                    gsize(a.width()) * sizeof(guint32));
      break;
    case TARVEL_IMAGE_DISPOSE_KEEP:
      return;
  }
  damage(c, a.y0, a.y1);
}

void save_area(TarvelCompositor* c) {
  const Area& a = c->area;
  c->saved.clear();
  if (a.empty()) return;
  c->saved.resize(gsize(a.width()) * gsize(a.y1 - a.y0));
  for (int y = a.y0; y < a.y1; ++y)
    std::memcpy(c->saved.data() + gsize(y - a.y0) * a.width(), canvas_row(c, y) + a.x0,
                gsize(a.width()) * sizeof(guint32));
}

// ---- The slots ----

void comp_initialize(TarvelImage* image, int width, int height, TarvelImageType type) {
  TarvelCompositor* c = self(image);
  image->pixel_type = type;
  image->source_width = width;
  image->source_height = height;
  tarvel_colour_prepare(image);
  if (c->announced) return;  // the first announcement fixes the screen
  c->announced = TRUE;
  c->width = std::max(width, 0);
  c->height = std::max(height, 0);
  if (c->width == 0 || c->height == 0) return;
  const guint64 bytes = guint64(c->width) * guint64(c->height) * sizeof(guint32);
  if (bytes <= c->max_bytes) c->canvas = static_cast<guint32*>(g_try_malloc0(gsize(bytes)));
  c->too_large = c->canvas == nullptr;
}

void comp_set_cmap(TarvelImage* image, const guchar* map, int size, int transparent_index) {
  TarvelCompositor* c = self(image);
  if (c->left_out) return;
  const int n = std::clamp(size, 0, 256);
  for (int i = 0; i < 256; ++i)
    c->palette[i] =
        i < n ? kOpaque | guint32(map[3 * i]) << 16 | guint32(map[3 * i + 1]) << 8 | map[3 * i + 2]
              : kOpaque;
  if (transparent_index >= 0 && transparent_index < n) c->palette[transparent_index] = kTransparent;
}

void comp_write(TarvelImage* image, const guchar* row, int, int y, int count) {
  TarvelCompositor* c = self(image);
  if (c->begun == 0) c->begun = 1;  // a decoder that says nothing of frames draws one
  if (!c->canvas) return;
  const int rows = std::max(count, 1);
  if (c->begun == 1) {
    // The first frame: rows of the screen, put in place as any display shows them.
    const gint64 first = std::max<gint64>(y, 0);
    const gint64 end = std::min<gint64>(gint64(y) + rows, c->height);
    if (first >= end) return;
    const guint32* words = convert(c, row, 0, c->width);
    for (gint64 r = first; r < end; ++r)
      std::memcpy(canvas_row(c, int(r)), words, gsize(c->width) * sizeof(guint32));
    damage(c, int(first), int(end));
    return;
  }
  // A later frame: rows of the frame, composed over the canvas where they fall.
  if (!c->frame_open || c->area.empty()) return;
  const TarvelImageFrame& f = c->frame;
  const int from = c->area.x0 - f.left;  // the frame's first column on the screen
  for (int i = 0; i < rows; ++i) {
    const gint64 fy = gint64(y) + i;
    const gint64 sy = f.top + fy;
    if (fy < 0 || fy >= f.height || sy < c->area.y0 || sy >= c->area.y1) continue;
    const guint32* words = convert(c, row, from, c->area.width());
    compose_span(canvas_row(c, int(sy)) + c->area.x0, words, c->area.width(), f.blend);
    damage(c, int(sy), int(sy) + 1);
  }
}

gboolean comp_frame_begin(TarvelImage* image, const TarvelImageFrame* frame) {
  TarvelCompositor* c = self(image);
  if (c->pause_after > 0 && c->begun >= c->pause_after) {
    c->left_out = TRUE;
    return FALSE;
  }
  if (c->begun > 0 && c->canvas) dispose(c);
  c->begun++;
  c->frame = *frame;
  c->frame_open = TRUE;
  c->area = c->canvas ? clip(c, *frame) : Area{};
  c->saved.clear();
  if (frame->disposal == TARVEL_IMAGE_DISPOSE_PREVIOUS) save_area(c);
  return c->canvas != nullptr;
}

gboolean comp_frame_end(TarvelImage* image) {
  TarvelCompositor* c = self(image);
  if (c->left_out) {
    c->left_out = FALSE;
    return FALSE;
  }
  c->frame_open = FALSE;
  c->ended++;
  return c->pause_after > 0 && c->ended == c->pause_after;
}

void comp_close(TarvelImage* image) {
  self(image)->closed = TRUE;
}

}  // namespace

TarvelCompositor* tarvel_compositor_new(int background, guint64 max_bytes) {
  auto* c = new TarvelCompositor();
  TarvelImage* image = &c->image;
  image->write = comp_write;
  image->close = comp_close;
  image->destroy = comp_close;
  image->initialize = comp_initialize;
  image->set_cmap = comp_set_cmap;
  image->frame_begin = comp_frame_begin;
  image->frame_end = comp_frame_end;
  image->set_colour = tarvel_image_store_colour;
  image->background = background;
  c->max_bytes = max_bytes != 0 ? max_bytes : TARVEL_COMPOSITOR_MAX_BYTES;
  std::fill(std::begin(c->palette), std::end(c->palette), kOpaque);
  return c;
}

void tarvel_compositor_free(TarvelCompositor* compositor) {
  delete compositor;
}

TarvelImage* tarvel_compositor_image(TarvelCompositor* compositor) {
  return &compositor->image;
}

void tarvel_compositor_restart(TarvelCompositor* c) {
  if (c->canvas) std::memset(c->canvas, 0, gsize(c->width) * gsize(c->height) * sizeof(guint32));
  std::fill(std::begin(c->palette), std::end(c->palette), kOpaque);
  c->frame = {};
  c->area = {};
  c->frame_open = FALSE;
  c->left_out = FALSE;
  c->saved.clear();
  c->begun = c->ended = 0;
  c->closed = FALSE;
  damage(c, 0, c->height);  // the canvas is new throughout
}

void tarvel_compositor_pause_after(TarvelCompositor* compositor, int n) {
  compositor->pause_after = n;
}

gboolean tarvel_compositor_announced(const TarvelCompositor* compositor) {
  return compositor->announced;
}

gboolean tarvel_compositor_too_large(const TarvelCompositor* compositor) {
  return compositor->too_large;
}

int tarvel_compositor_width(const TarvelCompositor* compositor) {
  return compositor->width;
}

int tarvel_compositor_height(const TarvelCompositor* compositor) {
  return compositor->height;
}

int tarvel_compositor_frames_begun(const TarvelCompositor* compositor) {
  return compositor->begun;
}

int tarvel_compositor_frames_ended(const TarvelCompositor* compositor) {
  return compositor->ended;
}

const TarvelImageFrame* tarvel_compositor_frame(const TarvelCompositor* compositor) {
  return &compositor->frame;
}

gboolean tarvel_compositor_closed(const TarvelCompositor* compositor) {
  return compositor->closed;
}

void tarvel_compositor_row_rgb(const TarvelCompositor* c, int y, guchar* out) {
  const guchar bg[3] = {guchar(c->image.background >> 16), guchar(c->image.background >> 8),
                        guchar(c->image.background)};
  if (!c->canvas || y < 0 || y >= c->height) {
    for (int x = 0; x < c->width; ++x, out += 3) std::memcpy(out, bg, 3);
    return;
  }
  const guint32* p = c->canvas + gsize(y) * gsize(c->width);
  for (int x = 0; x < c->width; ++x, out += 3) {
    const guint32 v = p[x];
    const unsigned a = v >> 24;
    const guchar rgb[3] = {guchar(v >> 16), guchar(v >> 8), guchar(v)};
    if (a == 255) {
      std::memcpy(out, rgb, 3);
    } else if (a == 0) {
      std::memcpy(out, bg, 3);
    } else {
      for (int k = 0; k < 3; ++k) out[k] = tarvel_image_compose(rgb[k], a, bg[k]);
    }
  }
}

gboolean tarvel_compositor_take_damage(TarvelCompositor* c, int* first, int* end) {
  *first = c->damage_first;
  *end = c->damage_end;
  c->damage_first = c->damage_end = 0;
  return *first < *end;
}
