// The dispatch operations and the parts of the image display that need no toolkit:
// announcing, colour maps, the row mapping and the row conversion.
#include "tarvelimage.h"

#include <sys/mman.h>

#include <cstring>

#include "tarvelcolour.h"
#include "tarvelorientation.h"

namespace {
TarvelImageSizeHook size_hook = nullptr;
}

void tarvel_image_set_size_hook(TarvelImageSizeHook hook) {
  size_hook = hook;
}

void tarvel_image_write(TarvelImage* image, const guchar* row, int x, int y, int count) {
  image->write(image, row, x, y, count);
}

void tarvel_image_close(TarvelImage* image) {
  image->close(image);
}

void tarvel_image_destroy(TarvelImage* image) {
  image->destroy(image);
}

void tarvel_image_initialize(TarvelImage* image, int width, int height, TarvelImageType type) {
  image->initialize(image, width, height, type);
  if (!size_hook) return;
  // The window is sized for the picture as shown.
  if (tarvel_orientation_swaps(image->turn))
    size_hook(height, width);
  else
    size_hook(width, height);
}

void tarvel_image_set_cmap(TarvelImage* image, const guchar* map, int size, int transparent_index) {
  image->set_cmap(image, map, size, transparent_index);
}

void tarvel_image_set_orientation(TarvelImage* image, int orientation) {
  if (image->set_orientation) image->set_orientation(image, orientation);
}

gboolean tarvel_image_set_colour(TarvelImage* image, const TarvelImageColour* colour) {
  return image->set_colour != nullptr && image->set_colour(image, colour);
}

gboolean tarvel_image_refused(const TarvelImage* image) {
  return image->refused;
}

gboolean tarvel_image_takes_frames(const TarvelImage* image) {
  return image->frame_begin != nullptr && image->frame_end != nullptr;
}

gboolean tarvel_image_frame_begin(TarvelImage* image, const TarvelImageFrame* frame) {
  return tarvel_image_takes_frames(image) && image->frame_begin(image, frame);
}

gboolean tarvel_image_frame_end(TarvelImage* image) {
  return tarvel_image_takes_frames(image) && image->frame_end(image);
}

int tarvel_image_bytes_per_pixel(TarvelImageType type) {
  switch (type) {
    case TARVEL_IMAGE_INDEXED:
      return 1;
    case TARVEL_IMAGE_RGB:
      return 3;
    case TARVEL_IMAGE_GRAY:
      return 1;
    case TARVEL_IMAGE_RGBA:
    case TARVEL_IMAGE_CMYK:
      return 4;
  }
  return 0;
}

gboolean tarvel_picture_too_large(int width, int height) {
  if (width <= 0 || height <= 0) return FALSE;
  return guint64(width) * guint64(height) * 4 > TARVEL_PICTURE_MAX_BYTES;
}

void tarvel_picture_pages_for_columns(void* pixels, gsize size) {
#ifdef MADV_NOHUGEPAGE
  if (pixels != nullptr) madvise(pixels, size, MADV_NOHUGEPAGE);
#endif
}

void tarvel_image_init_fields(TarvelImage* image, int width, int height, int background) {
  image->display_width = width;
  image->display_height = height;
  image->background = background;
  image->row_buffer = width > 0 ? static_cast<guchar*>(g_malloc(gsize(width) * 3)) : nullptr;
  image->repaint_idle = 0;
  image->colormap = nullptr;
  image->colormap_size = 0;
  image->orientation = 0;
  image->turn = TARVEL_ORIENTATION_NORMAL;
}

gboolean tarvel_image_take_size(TarvelImage* image, int width, int height, TarvelImageType type) {
  image->pixel_type = type;
  image->source_width = width;
  image->source_height = height;
  const gboolean open = image->display_width == 0 || image->display_height == 0;
  const int old_row_width = image->row_buffer ? tarvel_image_row_width(image) : 0;
  // The orientation told so far holds from this announcement on; an open display
  // size takes the image's size as shown.
  image->turn = image->orientation != 0 ? image->orientation : TARVEL_ORIENTATION_NORMAL;
  const bool swap = tarvel_orientation_swaps(image->turn);
  if (image->display_width == 0) image->display_width = swap ? height : width;
  if (image->display_height == 0) image->display_height = swap ? width : height;
  const int row_width = tarvel_image_row_width(image);
  if (row_width != old_row_width || image->row_buffer == nullptr) {
    g_free(image->row_buffer);
    image->row_buffer =
        row_width > 0 ? static_cast<guchar*>(g_malloc(gsize(row_width) * 3)) : nullptr;
  }
  tarvel_colour_prepare(image);
  return open;
}

void tarvel_image_store_cmap(TarvelImage* image, const guchar* map, int size,
                             int transparent_index) {
  if (size < 0) size = 0;
  g_free(image->colormap);
  image->colormap = size > 0 ? static_cast<guchar*>(g_memdup2(map, gsize(size) * 3)) : nullptr;
  image->colormap_size = size;
  if (transparent_index >= 0 && transparent_index < size) {
    guchar* entry = image->colormap + transparent_index * 3;
    entry[0] = guchar(image->background >> 16);
    entry[1] = guchar(image->background >> 8);
    entry[2] = guchar(image->background);
  }
  std::memset(image->palette, 0, sizeof image->palette);
  for (int i = 0; i < MIN(size, 256); ++i)
    std::memcpy(image->palette + 4 * i, image->colormap + 3 * i, 3);
}

void tarvel_image_display_rows(const TarvelImage* image, int y, int count, int* first, int* end) {
  const gint64 sh = image->source_height;
  const gint64 dh = tarvel_image_row_count(image);
  // Before an announcement, or after one with a height of 0, no row has a place.
  if (sh <= 0 || dh <= 0 || y < 0 || image->row_buffer == nullptr) {
    *first = *end = 0;
    return;
  }
  const gint64 last = gint64(y) + MAX(count, 1);  // one past the last source row
  gint64 f = (gint64(y) * dh + sh - 1) / sh;
  gint64 e = (MIN(last, sh) * dh + sh - 1) / sh;
  // Rows at or beyond the display height are ignored by every picture.
  *first = int(MIN(f, dh));
  *end = int(MAX(MIN(e, dh), MIN(f, dh)));
}

gboolean tarvel_image_row_is_uniform(const guchar* rgb, int width, guint32* colour) {
  if (width <= 0) return FALSE;
  // Each pixel equal to the one before it: the whole row equal to its first pixel.
  if (width > 1 && std::memcmp(rgb, rgb + 3, gsize(width - 1) * 3) != 0) return FALSE;
  *colour = guint32(rgb[0]) << 16 | guint32(rgb[1]) << 8 | rgb[2];
  return TRUE;
}

void tarvel_image_convert_row(TarvelImage* image, const guchar* row) {
  tarvel_image_convert_row_to(image, row, image->row_buffer);
}

namespace {

// Indexed to RGB at full size. Each pixel is one 4-byte store of its palette entry;
// the entry's fourth byte lands on the next pixel's first, which that pixel's own
// store overwrites. Only the last pixel, at the end of the buffer, is stored as
// three bytes. Eight pixels a round keep the loop's own cost small.
void convert_indexed(const guchar* pal, const guchar* row, int n, guchar* out) {
  auto put4 = [pal](guchar* o, gsize index) { std::memcpy(o, pal + 4 * index, 4); };
  int x = 0;
  for (; x + 8 < n; x += 8, out += 24) {
    put4(out, row[x]);
    put4(out + 3, row[x + 1]);
    put4(out + 6, row[x + 2]);
    put4(out + 9, row[x + 3]);
    put4(out + 12, row[x + 4]);
    put4(out + 15, row[x + 5]);
    put4(out + 18, row[x + 6]);
    put4(out + 21, row[x + 7]);
  }
  for (; x + 1 < n; ++x, out += 3) put4(out, row[x]);
  std::memcpy(out, pal + 4 * gsize(row[x]), 3);
}

// c * k / 255, rounded, without a division.
inline guchar scale(unsigned c, unsigned k) {
  const unsigned v = c * k + 128;
  return guchar((v + (v >> 8)) >> 8);
}

// RGBA over the background, the one place where alpha is composed. Opaque and
// fully transparent pixels, the most common by far, take no arithmetic.
void compose_pixel(const guchar* in, guchar* out, const guchar* bg) {
  const unsigned a = in[3];
  if (a == 255) {
    out[0] = in[0];
    out[1] = in[1];
    out[2] = in[2];
  } else if (a == 0) {
    out[0] = bg[0];
    out[1] = bg[1];
    out[2] = bg[2];
  } else {
    out[0] = tarvel_image_compose(in[0], a, bg[0]);
    out[1] = tarvel_image_compose(in[1], a, bg[1]);
    out[2] = tarvel_image_compose(in[2], a, bg[2]);
  }
}

}  // namespace

void tarvel_image_cmyk_to_rgb(const guchar* cmyk, guchar* rgb, int n, gboolean inverted) {
  for (int x = 0; x < n; ++x, cmyk += 4, rgb += 3) {
    unsigned c = cmyk[0], m = cmyk[1], y = cmyk[2], k = cmyk[3];
    if (!inverted) {
      c = 255 - c;
      m = 255 - m;
      y = 255 - y;
      k = 255 - k;
    }
    // Inverted values are the amounts of light left: red = (1 - C)(1 - K), and so on.
    rgb[0] = scale(c, k);
    rgb[1] = scale(m, k);
    rgb[2] = scale(y, k);
  }
}

void tarvel_image_convert_row_to(const TarvelImage* image, const guchar* row, guchar* out) {
  const int dw = tarvel_image_row_width(image);
  const int sw = image->source_width;
  if (dw <= 0 || sw <= 0 || out == nullptr) return;
  TarvelImageType type = image->pixel_type;
  // The picture's colours first (a no-op without a conversion), alpha after them; at
  // full size straight into `out`.
  row = tarvel_colour_convert(image, row, sw, &type, dw == sw ? out : nullptr);
  const guchar bg[3] = {guchar(image->background >> 16), guchar(image->background >> 8),
                        guchar(image->background)};
  if (dw == sw) {
    switch (type) {
      case TARVEL_IMAGE_RGB:
        if (row != out) std::memcpy(out, row, gsize(dw) * 3);
        return;
      case TARVEL_IMAGE_RGBA:
        for (int x = 0; x < dw; ++x, out += 3, row += 4) compose_pixel(row, out, bg);
        return;
      case TARVEL_IMAGE_INDEXED:
        convert_indexed(image->palette, row, dw, out);
        return;
      case TARVEL_IMAGE_CMYK:
        tarvel_image_cmyk_to_rgb(row, out, dw, FALSE);
        return;
      default:
        for (int x = 0; x < dw; ++x, out += 3) out[0] = out[1] = out[2] = row[x];
        return;
    }
  }
  for (int x = 0; x < dw; ++x, out += 3) {
    const gint64 sx = gint64(x) * sw / dw;
    switch (type) {
      case TARVEL_IMAGE_RGB:
        out[0] = row[sx * 3];
        out[1] = row[sx * 3 + 1];
        out[2] = row[sx * 3 + 2];
        break;
      case TARVEL_IMAGE_RGBA:
        compose_pixel(row + sx * 4, out, bg);
        break;
      case TARVEL_IMAGE_INDEXED: {
        const guchar* e = image->palette + row[sx] * 4;
        out[0] = e[0];
        out[1] = e[1];
        out[2] = e[2];
        break;
      }
      case TARVEL_IMAGE_CMYK:
        tarvel_image_cmyk_to_rgb(row + sx * 4, out, 1, FALSE);
        break;
      default:
        out[0] = out[1] = out[2] = row[sx];
        break;
    }
  }
}

void tarvel_image_free_fields(TarvelImage* image) {
  tarvel_colour_free(image);
  g_free(image->colormap);
  image->colormap = nullptr;
  g_free(image->row_buffer);
  image->row_buffer = nullptr;
}
