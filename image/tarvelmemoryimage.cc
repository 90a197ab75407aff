#include "tarvelmemoryimage.h"

#include <cstring>

namespace {

TarvelMemoryImage* self(TarvelImage* image) {
  return reinterpret_cast<TarvelMemoryImage*>(image);
}

void memory_write(TarvelImage* image, const guchar* row, int, int y, int) {
  TarvelMemoryImage* m = self(image);
  m->rows_written++;
  int first, end;
  tarvel_image_display_rows(image, y, &first, &end);
  if (first >= end || m->pixels == nullptr) return;
  // Converted straight into the picture; rows the same source row also fills are copies.
  const gsize stride = gsize(image->display_width) * 3;
  guchar* target = m->pixels + gsize(first) * stride;
  tarvel_image_convert_row_to(image, row, target);
  for (int i = first + 1; i < end; ++i) std::memcpy(m->pixels + gsize(i) * stride, target, stride);
}

void memory_close(TarvelImage* image) {
  self(image)->closed = TRUE;
}

void memory_initialize(TarvelImage* image, int width, int height, TarvelImageType type) {
  TarvelMemoryImage* m = self(image);
  const gboolean open = tarvel_image_take_size(image, width, height, type);
  m->announced = TRUE;
  if (!open && m->pixels) return;
  g_free(m->pixels);
  m->pixels = nullptr;
  m->too_large = FALSE;
  const int w = image->display_width, h = image->display_height;
  if (w <= 0 || h <= 0) return;
  if (tarvel_picture_too_large(w, h)) {
    m->too_large = TRUE;
    return;
  }
  m->pixels = static_cast<guchar*>(g_try_malloc0(gsize(w) * gsize(h) * 3));
  if (m->pixels == nullptr) m->too_large = TRUE;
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
  tarvel_image_init_fields(image, width, height, background);
  return m;
}

void tarvel_memory_image_free(TarvelMemoryImage* image) {
  if (image == nullptr) return;
  tarvel_image_free_fields(&image->image);
  g_free(image->pixels);
  g_free(image);
}
