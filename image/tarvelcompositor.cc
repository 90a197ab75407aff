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

// What is known of a canvas row, so that work follows what frames really change: a
// frame of empty data over a huge area, a clearing of what is clear already, or a
// first frame drawn again over itself costs next to nothing.
struct Span {
  int x0, x1;
};

struct RowState {
  // The columns that may hold words other than transparent: in order, apart. Clearing
  // takes away what it cleared, so that nothing is cleared twice.
  std::vector<Span> spans;
  guint32 uniform = kTransparent;  // the word of the whole row, when `plain`
  bool plain = true;               // the row is `uniform` throughout
};

struct RowMarks {
  guint32 round = 0;    // the last round whose first frame wrote the row
  guint32 changed = 0;  // the damage generation that last changed it
  guint32 saved = 0;    // the frame that has it saved to be put back
};

// A row as it was before the frame that is to be put back: the frame's columns of it.
struct SavedRow {
  int y = 0;
  guint32 uniform = kTransparent;
  bool plain = true;
  gsize at = 0;  // its words in `saved`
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
  gboolean left_out = FALSE;  // the frame begun is past the one to stop after
  // The rows the frame changed, as they were before it, when it is to be put back.
  std::vector<guint32> saved;
  std::vector<SavedRow> saved_rows;
  int begun = 0, ended = 0, pause_after = 0;
  std::vector<RowState> rows;  // one a canvas row
  std::vector<RowMarks> marks;
  int painted_first = 0, painted_end = 0;  // rows that may hold words other than transparent
  guint32 serial = 0;      // frames begun ever, across restarts: names the frame saving rows
  guint32 round = 0;       // restarts
  gboolean sweep = FALSE;  // rows the round's first frame did not write are to be cleared
  int damage_first = 0, damage_end = 0;
  guint32 generation = 1, taken = 0;  // of the damage: marking and taken last
  TarvelCompositorWork work = {};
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

// Row y has changed.
void mark(TarvelCompositor* c, int y) {
  c->marks[gsize(y)].changed = c->generation;
  c->work.rows_marked++;
  if (c->damage_first >= c->damage_end) {
    c->damage_first = y;
    c->damage_end = y + 1;
    return;
  }
  c->damage_first = std::min(c->damage_first, y);
  c->damage_end = std::max(c->damage_end, y + 1);
}

// Columns [x0, x1) of row y may now hold words other than transparent.
void painted(TarvelCompositor* c, int y, int x0, int x1) {
  std::vector<Span>& v = c->rows[gsize(y)].spans;
  // The spans it touches: from the first that ends at x0 or after to the last that
  // begins at x1 or before; they become one.
  auto first =
      std::lower_bound(v.begin(), v.end(), x0, [](const Span& s, int x) { return s.x1 < x; });
  auto end = std::upper_bound(first, v.end(), x1, [](int x, const Span& s) { return x < s.x0; });
  if (first == end) {
    v.insert(first, Span{x0, x1});
  } else {
    first->x0 = std::min(first->x0, x0);
    first->x1 = std::max((end - 1)->x1, x1);
    v.erase(first + 1, end);
  }
  if (c->painted_first >= c->painted_end) {
    c->painted_first = y;
    c->painted_end = y + 1;
  } else {
    c->painted_first = std::min(c->painted_first, y);
    c->painted_end = std::max(c->painted_end, y + 1);
  }
}

bool is_uniform(const guint32* words, int n) {
  for (int i = 1; i < n; ++i)
    if (words[i] != words[0]) return false;
  return true;
}

// Columns [x0, x1) of row y made transparent, as far as they may hold anything else.
void clear_span(TarvelCompositor* c, int y, int x0, int x1) {
  RowState& r = c->rows[gsize(y)];
  std::vector<Span>& v = r.spans;
  auto it = std::upper_bound(v.begin(), v.end(), x0, [](int x, const Span& s) { return x < s.x1; });
  if (it == v.end() || it->x0 >= x1) return;
  guint32* words = canvas_row(c, y);
  bool changed = false;
  gsize gone = 0, gone_end = 0;  // the spans wholly cleared, by index
  for (gsize i = gsize(it - v.begin()); i < v.size() && v[i].x0 < x1; ++i) {
    Span& s = v[i];
    const int lo = std::max(x0, s.x0), hi = std::min(x1, s.x1);
    for (int x = lo; x < hi; ++x) {
      changed |= words[x] != kTransparent;
      words[x] = kTransparent;
    }
    c->work.pixels_cleared += guint64(hi - lo);
    if (s.x0 < x0 && s.x1 > x1) {  // cleared inside: two spans remain
      const Span right{x1, s.x1};
      s.x1 = x0;
      v.insert(v.begin() + std::ptrdiff_t(i) + 1, right);
      break;
    }
    if (s.x0 < x0) {
      s.x1 = x0;
    } else if (s.x1 > x1) {
      s.x0 = x1;
      break;
    } else {
      if (gone == gone_end) gone = i;
      gone_end = i + 1;
    }
  }
  v.erase(v.begin() + std::ptrdiff_t(gone), v.begin() + std::ptrdiff_t(gone_end));
  r.plain = v.empty();
  r.uniform = kTransparent;
  if (changed) mark(c, y);
}

// n words over row y from column x (blended, or put as they are). Whether it changed.
bool put_span(TarvelCompositor* c, int y, int x, const guint32* src, int n, gboolean blend) {
  guint32* dest = canvas_row(c, y) + x;
  c->work.pixels_composed += guint64(n);
  bool changed = false;
  if (!blend) {
    if (std::memcmp(dest, src, gsize(n) * sizeof *dest) == 0) return false;
    std::memcpy(dest, src, gsize(n) * sizeof *dest);
    changed = true;
  } else {
    for (int i = 0; i < n; ++i) {
      const guint32 s = src[i];
      const unsigned a = s >> 24;
      if (a == 0) continue;
      const guint32 v = a == 255 ? s : over(s, dest[i]);
      if (v != dest[i]) {
        dest[i] = v;
        changed = true;
      }
    }
    if (!changed) return false;
  }
  RowState& r = c->rows[gsize(y)];
  r.plain = false;
  painted(c, y, x, x + n);
  mark(c, y);
  return true;
}

// Row y kept to be put back when the frame is disposed of, unless it is already.
void save_row(TarvelCompositor* c, int y) {
  RowMarks& m = c->marks[gsize(y)];
  if (m.saved == c->serial) return;
  m.saved = c->serial;
  const Area& a = c->area;
  const gsize at = c->saved.size();
  c->saved.resize(at + gsize(a.width()));
  std::memcpy(c->saved.data() + at, canvas_row(c, y) + a.x0, gsize(a.width()) * sizeof(guint32));
  const RowState& r = c->rows[gsize(y)];
  c->saved_rows.push_back(SavedRow{y, r.uniform, r.plain, at});
  c->work.pixels_saved += guint64(a.width());
  c->work.saved_bytes_peak =
      std::max<guint64>(c->work.saved_bytes_peak, c->saved.size() * sizeof(guint32));
}

// The last row saved, when the frame left it as it was: nothing to put back.
void unsave_row(TarvelCompositor* c, int y) {
  c->marks[gsize(y)].saved = 0;
  c->saved.resize(c->saved_rows.back().at);
  c->saved_rows.pop_back();
}

// The rows that may hold anything, narrowed past those cleared at their ends: a
// whole-screen frame cleared again and again looks at no row once all is clear.
void narrow_painted(TarvelCompositor* c) {
  while (c->painted_first < c->painted_end && c->rows[gsize(c->painted_first)].spans.empty())
    c->painted_first++;
  while (c->painted_first < c->painted_end && c->rows[gsize(c->painted_end - 1)].spans.empty())
    c->painted_end--;
}

// Rows the first frame of a round did not write hold what the round before left
// there: they are transparent in this one.
void sweep(TarvelCompositor* c) {
  if (!c->sweep) return;
  c->sweep = FALSE;
  for (int y = c->painted_first; y < c->painted_end; ++y)
    if (c->marks[gsize(y)].round != c->round) clear_span(c, y, 0, c->width);
  narrow_painted(c);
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

// What a frame leaves behind when the next one begins: only what it drew is put back,
// and only what may hold something is cleared.
void dispose(TarvelCompositor* c) {
  sweep(c);
  const Area& a = c->area;
  TarvelImageDisposal disposal = c->frame.disposal;
  // Before the first frame the canvas was transparent.
  if (c->begun == 1 && disposal == TARVEL_IMAGE_DISPOSE_PREVIOUS)
    disposal = TARVEL_IMAGE_DISPOSE_BACKGROUND;
  switch (disposal) {
    case TARVEL_IMAGE_DISPOSE_BACKGROUND:
      if (a.empty()) break;
      for (int y = std::max(a.y0, c->painted_first); y < std::min(a.y1, c->painted_end); ++y)
        clear_span(c, y, a.x0, a.x1);
      narrow_painted(c);
      break;
    case TARVEL_IMAGE_DISPOSE_PREVIOUS:
      for (const SavedRow& s : c->saved_rows) {
        guint32* words = canvas_row(c, s.y) + a.x0;
        const guint32* before = c->saved.data() + s.at;
        c->work.pixels_restored += guint64(a.width());
        // The row is as it was before the frame; its spans still hold what it held.
        c->rows[gsize(s.y)].uniform = s.uniform;
        c->rows[gsize(s.y)].plain = s.plain;
        if (std::memcmp(words, before, gsize(a.width()) * sizeof *words) == 0) continue;
        std::memcpy(words, before, gsize(a.width()) * sizeof *words);
        mark(c, s.y);
      }
      break;
    case TARVEL_IMAGE_DISPOSE_KEEP:
      break;
  }
  c->saved.clear();
  c->saved_rows.clear();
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
  // What is known of each row is held too: a tall canvas of next to no width holds
  // more of that than pixels.
  const guint64 row_bytes = guint64(c->height) * (sizeof(RowState) + sizeof(RowMarks));
  if (bytes <= c->max_bytes && row_bytes <= c->max_bytes / 4)
    c->canvas = static_cast<guint32*>(g_try_malloc0(gsize(bytes)));
  c->too_large = c->canvas == nullptr;
  if (c->canvas) {
    c->rows.assign(gsize(c->height), RowState{});
    c->marks.assign(gsize(c->height), RowMarks{});
  }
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
    // The first frame: rows of the screen, put in place as any display shows them. A
    // row that holds them already (the same frame in an earlier round, a background
    // row of one colour) is left as it is.
    const gint64 first = std::max<gint64>(y, 0);
    const gint64 end = std::min<gint64>(gint64(y) + rows, c->height);
    if (first >= end) return;
    const guint32* words = convert(c, row, 0, c->width);
    const bool uniform = is_uniform(words, c->width);
    for (int r = int(first); r < int(end); ++r) {
      c->marks[gsize(r)].round = c->round;
      RowState& state = c->rows[gsize(r)];
      if (uniform && state.plain && state.uniform == words[0]) continue;
      put_span(c, r, 0, words, c->width, FALSE);
      state.plain = uniform;
      state.uniform = words[0];
      if (uniform && words[0] == kTransparent) state.spans.clear();
    }
    return;
  }
  // A later frame: rows of the frame, composed over the canvas where they fall.
  if (!c->frame_open || c->area.empty()) return;
  const TarvelImageFrame& f = c->frame;
  const int from = c->area.x0 - f.left;  // the frame's first column on the screen
  const bool keep_previous = f.disposal == TARVEL_IMAGE_DISPOSE_PREVIOUS;
  for (int i = 0; i < rows; ++i) {
    const gint64 fy = gint64(y) + i;
    const gint64 sy = f.top + fy;
    if (fy < 0 || fy >= f.height || sy < c->area.y0 || sy >= c->area.y1) continue;
    const guint32* words = convert(c, row, from, c->area.width());
    const bool fresh = keep_previous && c->marks[gsize(sy)].saved != c->serial;
    if (fresh) save_row(c, int(sy));
    if (!put_span(c, int(sy), c->area.x0, words, c->area.width(), f.blend) && fresh)
      unsave_row(c, int(sy));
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
  c->serial++;
  c->frame = *frame;
  c->frame_open = TRUE;
  c->area = c->canvas ? clip(c, *frame) : Area{};
  c->saved.clear();
  c->saved_rows.clear();
  return c->canvas != nullptr;
}

gboolean comp_frame_end(TarvelImage* image) {
  TarvelCompositor* c = self(image);
  if (c->left_out) {
    c->left_out = FALSE;
    return FALSE;
  }
  if (c->begun == 1 && c->canvas) sweep(c);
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
  // The canvas is not cleared: the round's first frame is drawn over what is there,
  // changing only the rows that differ, and what it does not cover is cleared when it
  // ends (see sweep).
  c->round++;
  c->sweep = c->canvas != nullptr;
  std::fill(std::begin(c->palette), std::end(c->palette), kOpaque);
  c->frame = {};
  c->area = {};
  c->frame_open = FALSE;
  c->left_out = FALSE;
  c->saved.clear();
  c->saved_rows.clear();
  c->begun = c->ended = 0;
  c->closed = FALSE;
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
  c->taken = c->generation++;
  return *first < *end;
}

gboolean tarvel_compositor_row_changed(const TarvelCompositor* c, int y) {
  return c->canvas && y >= 0 && y < c->height && c->marks[gsize(y)].changed == c->taken;
}

void tarvel_compositor_work(const TarvelCompositor* c, TarvelCompositorWork* work) {
  *work = c->work;
}
