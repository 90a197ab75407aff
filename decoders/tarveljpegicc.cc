#include "tarveljpegicc.h"

#include <cstring>
#include <vector>

namespace {

constexpr guchar kMarker[] = {'I', 'C', 'C', '_', 'P', 'R', 'O', 'F', 'I', 'L', 'E', 0};
constexpr gsize kHeader = sizeof kMarker + 2;  // then its number and the count

}  // namespace

gboolean tarvel_jpeg_icc_is_part(const guchar* data, gsize size) {
  return data != nullptr && size >= kHeader && std::memcmp(data, kMarker, sizeof kMarker) == 0;
}

TarvelJpegIcc tarvel_jpeg_icc_join(const guchar* const* segments, const gsize* sizes, int count,
                                   guchar** profile, gsize* size) {
  *profile = nullptr;
  *size = 0;
  // The part numbered n, per number (1 to 255); the count all parts must agree on.
  std::vector<int> part(256, -1);
  int parts = 0, total = 0;
  gsize bytes = 0;
  for (int i = 0; i < count; ++i) {
    if (!tarvel_jpeg_icc_is_part(segments[i], sizes[i])) continue;
    const int number = segments[i][sizeof kMarker], of = segments[i][sizeof kMarker + 1];
    ++parts;
    // Every part says how many there are, and each number comes once: a profile
    // joined from parts of two, or with one missing, would be a wrong one.
    if (total == 0) total = of;
    if (of != total || number < 1 || number > total || part[number] >= 0)
      return TARVEL_JPEG_ICC_DAMAGED;
    part[number] = i;
    bytes += sizes[i] - kHeader;
  }
  if (parts == 0) return TARVEL_JPEG_ICC_NONE;
  if (parts != total || bytes == 0) return TARVEL_JPEG_ICC_DAMAGED;
  auto* out = static_cast<guchar*>(g_try_malloc(bytes));
  if (out == nullptr) return TARVEL_JPEG_ICC_DAMAGED;
  gsize at = 0;
  for (int n = 1; n <= total; ++n) {
    const int i = part[n];
    std::memcpy(out + at, segments[i] + kHeader, sizes[i] - kHeader);
    at += sizes[i] - kHeader;
  }
  *profile = out;
  *size = bytes;
  return TARVEL_JPEG_ICC_PROFILE;
}
