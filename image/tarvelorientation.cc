// The one place where rows are mapped for the orientation: the widget display, the
// in-memory display and the headless tool's stream all place rows through it.
#include "tarvelorientation.h"

#include <cstring>

namespace {

bool valid(int orientation) {
  return orientation >= TARVEL_ORIENTATION_NORMAL &&
         orientation <= TARVEL_ORIENTATION_ANTICLOCKWISE;
}

// A row's pixels go right to left, or bottom to top as a column.
bool mirrors(int o) {
  return o == TARVEL_ORIENTATION_MIRROR || o == TARVEL_ORIENTATION_HALF_TURN ||
         o == TARVEL_ORIENTATION_TRANSVERSE || o == TARVEL_ORIENTATION_ANTICLOCKWISE;
}

// Later rows go to earlier lines: bottom up, or right to left as columns.
bool reverses_lines(int o) {
  return o == TARVEL_ORIENTATION_HALF_TURN || o == TARVEL_ORIENTATION_FLIP ||
         o == TARVEL_ORIENTATION_CLOCKWISE || o == TARVEL_ORIENTATION_TRANSVERSE;
}

// Pixels are swapped whole, three bytes at a time, from both ends.
void mirror_rgb(guchar* rgb, int n) {
  for (guchar *a = rgb, *b = rgb + gsize(MAX(n, 1) - 1) * 3; a < b; a += 3, b -= 3) {
    guchar t[3];
    std::memcpy(t, a, 3);
    std::memcpy(a, b, 3);
    std::memcpy(b, t, 3);
  }
}

}  // namespace

gboolean tarvel_orientation_swaps(int orientation) {
  return orientation >= TARVEL_ORIENTATION_TRANSPOSE &&
         orientation <= TARVEL_ORIENTATION_ANTICLOCKWISE;
}

gboolean tarvel_orientation_keeps_rows(int orientation) {
  return !valid(orientation) || orientation == TARVEL_ORIENTATION_NORMAL ||
         orientation == TARVEL_ORIENTATION_MIRROR;
}

void tarvel_image_store_orientation(TarvelImage* image, int orientation) {
  image->orientation = valid(orientation) ? orientation : TARVEL_ORIENTATION_NORMAL;
}

int tarvel_image_row_width(const TarvelImage* image) {
  return tarvel_orientation_swaps(image->turn) ? image->display_height : image->display_width;
}

int tarvel_image_row_count(const TarvelImage* image) {
  return tarvel_orientation_swaps(image->turn) ? image->display_width : image->display_height;
}

void tarvel_image_orient_lines(const TarvelImage* image, int first, int end,
                               TarvelImageLines* lines) {
  lines->columns = tarvel_orientation_swaps(image->turn);
  lines->first = first;
  lines->end = end;
  if (reverses_lines(image->turn)) {
    const int n = tarvel_image_row_count(image);
    lines->first = n - end;
    lines->end = n - first;
  }
}

void tarvel_image_orient_row(const TarvelImage* image, guchar* rgb) {
  if (mirrors(image->turn)) mirror_rgb(rgb, tarvel_image_row_width(image));
}
