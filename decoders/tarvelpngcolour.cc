#include "tarvelpngcolour.h"

#include <zlib.h>

#include <cstdlib>
#include <cstring>

namespace {

constexpr guint32 chunk_type(const char (&name)[5]) {
  return guint32(guchar(name[0])) << 24 | guint32(guchar(name[1])) << 16 |
         guint32(guchar(name[2])) << 8 | guint32(guchar(name[3]));
}
constexpr guint32 kICCP = chunk_type("iCCP");
constexpr guint32 kSRGB = chunk_type("sRGB");
constexpr guint32 kGAMA = chunk_type("gAMA");
constexpr guint32 kCHRM = chunk_type("cHRM");

guint32 read_u32(const guchar* p) {
  return guint32(p[0]) << 24 | guint32(p[1]) << 16 | guint32(p[2]) << 8 | p[3];
}

// The chunk is whole: kept when its CRC holds. Its length was checked at its start.
void judge(TarvelPngColour* c) {
  const guchar* data = c->gathered->data;
  guchar type[4] = {guchar(c->type >> 24), guchar(c->type >> 16), guchar(c->type >> 8),
                    guchar(c->type)};
  uLong crc = crc32(crc32(0, type, 4), data, uInt(c->length));
  if (crc != read_u32(data + c->length)) return;  // damaged: as if it were not there
  switch (c->type) {
    case kICCP:
      c->iccp = c->gathered;
      g_byte_array_set_size(c->iccp, c->length);
      c->gathered = nullptr;
      return;
    case kSRGB:
      c->srgb = TRUE;
      return;
    case kGAMA:
      c->gamma = read_u32(data);
      return;
    case kCHRM:
      for (int i = 0; i < 8; ++i) c->chrm[i] = read_u32(data + 4 * i);
      c->chromaticities = TRUE;
      return;
  }
}

void drop_gathered(TarvelPngColour* c) {
  if (c->gathered != nullptr) g_byte_array_unref(c->gathered);
  c->gathered = nullptr;
}

// The profile of an iCCP chunk's data: a name of 1 to 79 bytes ending in a zero,
// compression method 0, then the zlib stream, inflated to TARVEL_PNG_ICC_MAX at most.
bool inflate_profile(TarvelPngColour* c) {
  const guchar* data = c->iccp->data;
  const gsize size = c->iccp->len;
  const auto* zero = static_cast<const guchar*>(std::memchr(data, 0, MIN(size, gsize(80))));
  if (zero == nullptr || zero == data || gsize(zero - data) + 2 > size || zero[1] != 0)
    return false;
  z_stream z = {};
  if (inflateInit(&z) != Z_OK) return false;
  z.next_in = const_cast<guchar*>(zero + 2);
  z.avail_in = uInt(size - gsize(zero + 2 - data));
  GByteArray* out = g_byte_array_new();
  int status = Z_OK;
  while (status == Z_OK) {
    const gsize at = out->len;
    if (at >= TARVEL_PNG_ICC_MAX) break;
    const gsize step = MIN(gsize(64) << 10, TARVEL_PNG_ICC_MAX - at);
    g_byte_array_set_size(out, guint(at + step));
    z.next_out = out->data + at;
    z.avail_out = uInt(step);
    status = inflate(&z, Z_NO_FLUSH);
    g_byte_array_set_size(out, guint(at + step - z.avail_out));
    // The stream must end: a profile cut short would be a wrong one.
    if (status == Z_BUF_ERROR) break;
  }
  inflateEnd(&z);
  if (status != Z_STREAM_END || out->len == 0) {
    g_byte_array_unref(out);
    return false;
  }
  c->profile_size = out->len;
  c->profile = g_byte_array_free(out, FALSE);
  return true;
}

// gAMA 1/2.2 with sRGB's chromaticities, or none, is how encoders write sRGB for
// readers without the sRGB chunk (the format asks for exactly these beside it): such
// a picture is sRGB, not a pure power curve a few levels darker in the shadows.
bool means_srgb(const TarvelPngColour* c) {
  constexpr guint32 kSrgbChrm[8] = {31270, 32900, 64000, 33000, 30000, 60000, 15000, 6000};
  // The chunks' numbers reach 2^32 - 1: compared as 64-bit, never wrapping.
  if (c->gamma == 0 || std::abs(gint64(c->gamma) - 45455) > 100) return false;
  if (!c->chromaticities) return true;
  for (int i = 0; i < 8; ++i)
    if (std::abs(gint64(c->chrm[i]) - gint64(kSrgbChrm[i])) > 300) return false;
  return true;
}

}  // namespace

void tarvel_png_colour_init(TarvelPngColour* colour) {
  std::memset(colour, 0, sizeof *colour);
}

void tarvel_png_colour_clear(TarvelPngColour* colour) {
  drop_gathered(colour);
  if (colour->iccp != nullptr) g_byte_array_unref(colour->iccp);
  g_free(colour->profile);
  tarvel_png_colour_init(colour);
}

gboolean tarvel_png_colour_begin(TarvelPngColour* c, guint32 type, guint32 length) {
  drop_gathered(c);
  // Chunks of a fixed length with another one are damaged; so is a profile whose
  // compressed bytes alone pass the bound. Only the first of each kind counts.
  const bool wanted =
      (type == kICCP && c->iccp == nullptr && length > 2 && length <= TARVEL_PNG_ICC_MAX) ||
      (type == kSRGB && !c->srgb && length == 1) ||
      (type == kGAMA && c->gamma == 0 && length == 4) ||
      (type == kCHRM && !c->chromaticities && length == 32);
  if (!wanted) return FALSE;
  c->type = type;
  c->length = length;
  c->gathered = g_byte_array_new();
  return TRUE;
}

void tarvel_png_colour_gather(TarvelPngColour* c, const guchar* bytes, gsize length) {
  if (c->gathered == nullptr) return;
  const gsize whole = gsize(c->length) + 4;
  const gsize n = MIN(length, whole - c->gathered->len);
  // Grows with what arrives, never by the declared length at once.
  g_byte_array_append(c->gathered, bytes, guint(n));
  if (c->gathered->len < whole) return;
  judge(c);
  drop_gathered(c);
}

TarvelPngColourResult tarvel_png_colour_resolve(TarvelPngColour* c, TarvelImageColour* out) {
  std::memset(out, 0, sizeof *out);
  if (c->iccp != nullptr) {
    if (c->profile == nullptr && !inflate_profile(c)) return TARVEL_PNG_COLOUR_DAMAGED;
    out->icc = c->profile;
    out->icc_size = c->profile_size;
    return TARVEL_PNG_COLOUR_SAID;
  }
  if (c->srgb || means_srgb(c)) {
    out->srgb = TRUE;
    return TARVEL_PNG_COLOUR_SAID;
  }
  if (c->gamma == 0 && !c->chromaticities) return TARVEL_PNG_COLOUR_NONE;
  out->gamma = c->gamma / 100000.0;
  out->chromaticities = c->chromaticities;
  if (c->chromaticities) {
    double* xy[4] = {out->white, out->red, out->green, out->blue};
    for (int i = 0; i < 4; ++i) {
      xy[i][0] = c->chrm[2 * i] / 100000.0;
      xy[i][1] = c->chrm[2 * i + 1] / 100000.0;
    }
  }
  return TARVEL_PNG_COLOUR_SAID;
}
