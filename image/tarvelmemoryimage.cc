#include "tarvelmemoryimage.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstring>

#include "tarvelcolour.h"
#include "tarvelorientation.h"

namespace {

TarvelMemoryImage* self(TarvelImage* image) {
  return reinterpret_cast<TarvelMemoryImage*>(image);
}

constexpr guint32 kFilled = 0x01000000;
// Never written: black, and the row's pages never touched, so that writing out a
// picture of which little arrived does not make all of it resident.
constexpr guint32 kUnwritten = 0x02000000;

void fill_row(guchar* out, int width, guint32 colour) {
  for (int x = 0; x < width; ++x, out += 3) {
    out[0] = guchar(colour >> 16);
    out[1] = guchar(colour >> 8);
    out[2] = guchar(colour);
  }
}

// A row of a picture turned a quarter goes down columns [first, end). The picture
// is kept transposed, so that a column is as cheap as a row: written in display
// order it would touch one pixel, a cache line and a page in every row, and a tiny
// turned stream declaring a huge picture cost seconds and a page per picture row.
void write_columns(TarvelMemoryImage* m, int first, int end, const guchar* rgb) {
  const gsize column = gsize(m->image.display_height) * 3;
  for (int x = first; x < end; ++x) std::memcpy(m->pixels + gsize(x) * column, rgb, column);
  if (m->columns_first >= m->columns_end) {
    m->columns_first = first;
    m->columns_end = end;
  } else {
    m->columns_first = MIN(m->columns_first, first);
    m->columns_end = MAX(m->columns_end, end);
  }
}

// The same, for a picture not kept transposed (flattened before it was turned).
void write_columns_across(TarvelMemoryImage* m, int first, int end, const guchar* rgb) {
  const int h = m->image.display_height;
  const gsize stride = gsize(m->image.display_width) * 3;
  for (int x = first; x < end; ++x) {
    guchar* out = m->pixels + gsize(x) * 3;
    const guchar* in = rgb;
    for (int y = 0; y < h; ++y, in += 3, out += stride) {
      out[0] = in[0];
      out[1] = in[1];
      out[2] = in[2];
    }
  }
}

void memory_write(TarvelImage* image, const guchar* row, int, int y, int count) {
  TarvelMemoryImage* m = self(image);
  m->rows_written++;
  int first, end;
  tarvel_image_display_rows(image, y, count, &first, &end);
  if (first >= end || m->pixels == nullptr) return;
  TarvelImageLines lines;
  tarvel_image_orient_lines(image, first, end, &lines);
  if (lines.columns) {
    tarvel_image_convert_row(image, row);
    tarvel_image_orient_row(image, image->row_buffer);
    if (m->transposed)
      write_columns(m, lines.first, lines.end, image->row_buffer);
    else
      write_columns_across(m, lines.first, lines.end, image->row_buffer);
    return;
  }
  // Converted aside first: a row of one colour is kept as that colour alone, even
  // alone, so that its pages stay untouched; rows the same source row also fills
  // are copies.
  first = lines.first;
  end = lines.end;
  const gsize stride = gsize(image->display_width) * 3;
  tarvel_image_convert_row(image, row);
  tarvel_image_orient_row(image, image->row_buffer);
  guint32 colour;
  if (tarvel_image_row_is_uniform(image->row_buffer, image->display_width, &colour)) {
    for (int i = first; i < end; ++i) m->fill[i] = kFilled | colour;
    return;
  }
  for (int i = first; i < end; ++i) {
    std::memcpy(m->pixels + gsize(i) * stride, image->row_buffer, stride);
    m->fill[i] = 0;
  }
}

void memory_close(TarvelImage* image) {
  self(image)->closed = TRUE;
}

gsize picture_bytes(const TarvelMemoryImage* m) {
  return gsize(m->image.display_width) * gsize(m->image.display_height) * 3;
}

void drop_picture(TarvelMemoryImage* m) {
  if (m->pixels != nullptr) munmap(m->pixels, m->pixels_size);
  m->pixels = nullptr;
  m->pixels_size = 0;
  g_free(m->fill);
  m->fill = nullptr;
  m->transposed = FALSE;
  m->columns_first = m->columns_end = 0;
}

// Zeroed pages from the system, touched only as rows arrive (a tiny file may declare
// 4 GiB); large pictures get huge pages, so that filling one costs far fewer page
// faults than one every 4 KiB.
guchar* map_picture(gsize size) {
  void* mem = mmap(nullptr, size, PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (mem == MAP_FAILED) return nullptr;
#ifdef MADV_HUGEPAGE
  if (size >= (gsize(2) << 20)) madvise(mem, size, MADV_HUGEPAGE);
#endif
  return static_cast<guchar*>(mem);
}

void memory_initialize(TarvelImage* image, int width, int height, TarvelImageType type) {
  TarvelMemoryImage* m = self(image);
  const gboolean open = tarvel_image_take_size(image, width, height, type);
  m->announced = TRUE;
  if (!open && m->pixels) {
    // A picture kept in display order whose rows become columns: rows kept as one
    // colour get their pixels first, and the columns go across it in small pages.
    if (tarvel_orientation_swaps(image->turn) && !m->transposed) {
      tarvel_picture_pages_for_columns(m->pixels, m->pixels_size);
      tarvel_memory_image_flatten(m);
    }
    return;
  }
  drop_picture(m);
  m->too_large = FALSE;
  image->refused = FALSE;
  const int w = image->display_width, h = image->display_height;
  if (w <= 0 || h <= 0) return;
  if (tarvel_picture_too_large(w, h)) {
    m->too_large = image->refused = TRUE;
    return;
  }
  m->pixels_size = picture_bytes(m);
  m->pixels = map_picture(m->pixels_size);
  m->fill = static_cast<guint32*>(g_try_malloc0(gsize(h) * sizeof(guint32)));
  if (m->pixels == nullptr || m->fill == nullptr) {
    drop_picture(m);
    m->too_large = image->refused = TRUE;
    return;
  }
  m->transposed = tarvel_orientation_swaps(image->turn);
  if (!m->transposed) std::fill(m->fill, m->fill + h, kUnwritten);
}

void memory_set_cmap(TarvelImage* image, const guchar* map, int size, int transparent_index) {
  tarvel_image_store_cmap(image, map, size, transparent_index);
}

}  // namespace

TarvelMemoryImage* tarvel_memory_image_new(int width, int height, int background) {
  auto* m = g_new0(TarvelMemoryImage, 1);
  TarvelImage* image = &m->image;
  image->write = memory_write;
  image->close = memory_close;
  image->destroy = memory_close;
  image->initialize = memory_initialize;
  image->set_cmap = memory_set_cmap;
  image->set_orientation = tarvel_image_store_orientation;
  image->set_colour = tarvel_image_store_colour;
  tarvel_image_init_fields(image, width, height, background);
  return m;
}

gboolean tarvel_memory_image_row_black(const TarvelMemoryImage* m, int y) {
  if (m->fill == nullptr || m->transposed || y < 0 || y >= m->image.display_height) return FALSE;
  return m->fill[y] == kUnwritten || m->fill[y] == kFilled;
}

void tarvel_memory_image_free(TarvelMemoryImage* image) {
  if (image == nullptr) return;
  tarvel_image_free_fields(&image->image);
  drop_picture(image);
  g_free(image);
}

// Rows first .. first + count - 1 of a transposed picture into `out`, one after the
// other: the columns never written are black. A pass over the columns takes every
// row asked for, so that a column is read a run at a time, not a pixel.
void tarvel_memory_image_transposed_rows(const TarvelMemoryImage* m, int first, int count,
                                         guchar* out) {
  const gsize stride = gsize(m->image.display_width) * 3;
  const gsize column = gsize(m->image.display_height) * 3;
  std::memset(out, 0, stride * gsize(count));
  const guchar* in = m->pixels + gsize(first) * 3 + gsize(m->columns_first) * column;
  for (int x = m->columns_first; x < m->columns_end; ++x, in += column) {
    guchar* o = out + gsize(x) * 3;
    for (int r = 0; r < count; ++r, o += stride) {
      o[0] = in[r * 3];
      o[1] = in[r * 3 + 1];
      o[2] = in[r * 3 + 2];
    }
  }
}

const guchar* tarvel_memory_image_row(const TarvelMemoryImage* image, int y, guchar* scratch) {
  const int w = image->image.display_width;
  if (image->pixels == nullptr || y < 0 || y >= image->image.display_height) return nullptr;
  if (image->transposed) {
    tarvel_memory_image_transposed_rows(image, y, 1, scratch);
    return scratch;
  }
  if (image->fill[y] == 0) return image->pixels + gsize(y) * gsize(w) * 3;
  fill_row(scratch, w, image->fill[y]);
  return scratch;
}

void tarvel_memory_image_flatten(TarvelMemoryImage* image) {
  if (image->pixels == nullptr) return;
  const int w = image->image.display_width, h = image->image.display_height;
  const gsize stride = gsize(w) * 3;
  if (image->transposed) {
    guchar* pixels = map_picture(image->pixels_size);
    if (pixels == nullptr) return;  // stays transposed; rows still read right
    tarvel_memory_image_transposed_rows(image, 0, h, pixels);
    munmap(image->pixels, image->pixels_size);
    image->pixels = pixels;
    image->transposed = FALSE;
    image->columns_first = image->columns_end = 0;
    return;  // every row's pixels are there: `fill` is all 0
  }
  for (int y = 0; y < h; ++y) {
    // A row never written is black already.
    if (image->fill[y] != 0 && image->fill[y] != kUnwritten)
      fill_row(image->pixels + gsize(y) * stride, w, image->fill[y]);
    image->fill[y] = 0;
  }
}
