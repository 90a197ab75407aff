// Fuzz target for the WebP decoder. The first two bytes choose how the rest is cut
// into writes and the rest is the stream, unless the input is a plain WebP file.
// Oracles: the picture is announced once, RGB or RGBA, before any row; an orientation
// is told at most once, before the announcement, and only a turning one (2 to 8); rows
// lie inside the picture and come once each, the first frame's from the top down (the
// canvas below a first frame that does not reach its foot is drawn with the
// announcement, and may be a single row); at most one warning (and one of a colour
// profile not used); after the end of the input the decoder is finished and holds nothing, and
// while it ran it never held more than it had received, nor more of an Exif block than is read; and
// one write of the whole stream makes the same orientation, announcement, rows, picture and ending.
//
// Then the frame the seed names is composed as tarvel-decode --frame composes it, and
// again after a restart as the window's next round does (fuzz_compose.h): the same
// canvas, and no more saved, put back or cleared than the frames drew. (How many
// pixels the decoder draws for so many bytes is its own allowance's to bound.)
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "fuzz_compose.h"
#include "fuzz_pieces.h"
#include "tarvelmemoryimage.h"
#include "tarvelorientation.h"
#include "tarvelwebp.h"

namespace {

// Declared sizes above this are decoded by the unit tests, not here: a lossless
// picture of no data is decoded up to 8 Mpx, which would only slow the search.
constexpr uint64_t kMaxPixels = uint64_t(1) << 20;

// The memory display with its slots wrapped to check the calls.
struct Checked {
  TarvelMemoryImage* memory;
  const TarvelWebp* webp;
  void (*memory_write)(TarvelImage*, const guchar*, int, int, int);
  void (*memory_initialize)(TarvelImage*, int, int, TarvelImageType);
  void (*memory_set_orientation)(TarvelImage*, int);
  int announcements = 0;
  int orientation = 0;  // the one told; 0 for none
  int width = 0, height = 0;
  TarvelImageType type = TARVEL_IMAGE_INDEXED;
  std::vector<bool> written;
  int last_single = -1;
  int rows = 0;
};

Checked* current = nullptr;  // the image being checked; one decode at a time
int warnings = 0;
int colour_warnings = 0;  // of a profile not used: said apart from the stream's own
bool composing = false;   // warnings are not counted

void count_warning(const gchar*, GLogLevelFlags, const gchar* message, gpointer) noexcept {
  if (composing) return;
  if (std::strncmp(message, "Colour profile not used", 23) == 0) {
    if (++colour_warnings > 1) std::abort();  // one at most, whatever the chunking
    return;
  }
  warnings++;
}

void checked_initialize(TarvelImage* image, int width, int height, TarvelImageType type) {
  if (current->announcements++ != 0) std::abort();  // announced once
  if (type != TARVEL_IMAGE_RGB && type != TARVEL_IMAGE_RGBA) std::abort();
  if (width <= 0 || height <= 0) std::abort();
  current->width = width;
  current->height = height;
  current->type = type;
  current->written.assign(size_t(height), false);
  current->memory_initialize(image, width, height, type);
}

void checked_set_orientation(TarvelImage* image, int orientation) {
  if (current->announcements != 0 || current->orientation != 0) std::abort();  // once, first
  if (orientation < 2 || orientation > 8) std::abort();
  current->orientation = orientation;
  current->memory_set_orientation(image, orientation);
}

void checked_write(TarvelImage* image, const guchar* row, int x, int y, int count) {
  Checked* c = current;
  if (c->announcements != 1 || x != 0 || count < 1) std::abort();
  if (y < 0 || count > c->height - y) std::abort();  // inside the picture
  for (int i = y; i < y + count; ++i) {
    if (c->written[size_t(i)]) std::abort();  // once each
    c->written[size_t(i)] = true;
  }
  const bool below_frame = y >= c->webp->frame_y + c->webp->out_height;  // canvas, not frame
  if (count == 1 && !below_frame) {
    if (y <= c->last_single) std::abort();  // from the top down
    c->last_single = y;
  }
  c->rows += count;
  c->memory_write(image, row, x, y, count);
}

struct Result {
  Checked checked;
  gint32 state = -1;
  int warnings = 0;
  std::unique_ptr<TarvelMemoryImage, void (*)(TarvelMemoryImage*)> memory{nullptr,
                                                                          tarvel_memory_image_free};
};

// chunk_seed 0 means one write of everything.
void decode(const uint8_t* data, size_t size, uint32_t chunk_seed, uint32_t max_chunk, Result* r) {
  TarvelMemoryImage* memory = tarvel_memory_image_new(0, 0, 0xD6D6D6);
  r->memory.reset(memory);
  r->checked = Checked();
  r->checked.memory = memory;
  r->checked.memory_write = memory->image.write;
  r->checked.memory_initialize = memory->image.initialize;
  r->checked.memory_set_orientation = memory->image.set_orientation;
  memory->image.write = checked_write;
  memory->image.initialize = checked_initialize;
  memory->image.set_orientation = checked_set_orientation;
  current = &r->checked;
  warnings = colour_warnings = 0;

  TarvelByteSink* sink = tarvel_webp_new(&memory->image);
  TarvelWebp* webp = TARVEL_WEBP(sink);
  r->checked.webp = webp;
  tarvel_fuzz::Pieces pieces(chunk_seed, max_chunk);
  size_t at = 0;
  do {
    const size_t n = pieces.next(size - at);
    tarvel_bytesink_write(sink, data + at, gint(n));
    at += n;
    // What is held is what was received and not yet handed to the library.
    if (webp->length > webp->received || webp->capacity > std::max<gsize>(2 * at, 4096) ||
        webp->exif_length > webp->exif_capacity || webp->exif_capacity > TARVEL_EXIF_READ)
      std::abort();
  } while (at < size);
  tarvel_bytesink_close(sink);

  r->state = webp->state;
  r->warnings = warnings;
  if (r->state != TARVEL_WEBP_DONE && r->state != TARVEL_WEBP_FAILED) std::abort();
  if (webp->data != nullptr || webp->decoder != nullptr || webp->output != nullptr ||
      webp->canvas_row != nullptr || webp->exif != nullptr || webp->pause_idle != 0)
    std::abort();  // everything let go
  if (r->warnings > 1) std::abort();
  // Ending well, the picture is whole.
  if (r->state == TARVEL_WEBP_DONE && r->warnings == 0 && r->checked.announcements == 1 &&
      webp->data_complete && r->checked.rows != r->checked.height)
    std::abort();
  g_object_unref(sink);
  current = nullptr;
}

uint32_t le24(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16;
}

// The largest picture any header in the data declares: extended headers' canvases,
// lossy frame headers and lossless headers, wherever their chunks start.
uint64_t largest_declared(const uint8_t* data, size_t size) {
  uint64_t largest = 0;
  for (size_t i = 0; i + 8 <= size; ++i) {
    const uint8_t* p = data + i + 8;
    const size_t left = size - i - 8;
    uint64_t w = 0, h = 0;
    if (std::memcmp(data + i, "VP8X", 4) == 0 && left >= 10) {
      w = le24(p + 4) + 1;
      h = le24(p + 7) + 1;
    } else if (std::memcmp(data + i, "VP8 ", 4) == 0 && left >= 10) {
      w = (p[6] | p[7] << 8) & 0x3FFF;
      h = (p[8] | p[9] << 8) & 0x3FFF;
    } else if (std::memcmp(data + i, "VP8L", 4) == 0 && left >= 5) {
      const uint32_t bits =
          uint32_t(p[1]) | uint32_t(p[2]) << 8 | uint32_t(p[3]) << 16 | uint32_t(p[4]) << 24;
      w = (bits & 0x3FFF) + 1;
      h = ((bits >> 14) & 0x3FFF) + 1;
    }
    largest = std::max(largest, w * h);
  }
  return largest;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const guint handler =
      g_log_set_handler(nullptr, G_LOG_LEVEL_WARNING, count_warning, nullptr);
  (void)handler;
  if (size < 2) return 0;
  static const uint32_t kMaxChunks[] = {1, 2, 16, 256, 4096};
  uint32_t seed, max_chunk;
  if (size >= 4 && std::memcmp(data, "RIFF", 4) == 0) {
    // A plain WebP file (the public corpus in the replay): the chunking follows from
    // its size.
    seed = uint32_t(size);
    max_chunk = kMaxChunks[size % 5];
  } else {
    seed = uint32_t(data[0]) << 8 | data[1];
    max_chunk = kMaxChunks[data[0] % 5];
    data += 2;
    size -= 2;
  }
  if (largest_declared(data, size) > kMaxPixels) return 0;

  Result pieces, whole;
  decode(data, size, seed | 0x10000, max_chunk, &pieces);
  decode(data, size, 0, 0, &whole);
  const Checked& a = pieces.checked;
  const Checked& b = whole.checked;
  if (a.orientation != b.orientation || a.announcements != b.announcements || a.width != b.width ||
      a.height != b.height || a.type != b.type || a.written != b.written ||
      pieces.state != whole.state || pieces.warnings != whole.warnings)
    std::abort();
  const TarvelMemoryImage* pm = pieces.memory.get();
  const TarvelMemoryImage* wm = whole.memory.get();
  if ((pm->pixels == nullptr) != (wm->pixels == nullptr)) std::abort();
  if (pm->pixels != nullptr) {
    // The picture as shown, turned where told: rows never written are black in both.
    // Unturned, only the rows written are looked at: reading the others would cost
    // more than the decode.
    const int shown_width = pm->image.display_width, shown_height = pm->image.display_height;
    if (shown_width != wm->image.display_width || shown_height != wm->image.display_height)
      std::abort();
    const size_t stride = size_t(shown_width) * 3;
    std::vector<guchar> scratch_a(stride), scratch_b(stride);
    const bool unturned = pm->image.turn == TARVEL_ORIENTATION_NORMAL;
    for (int y = 0; y < shown_height; ++y) {
      if (unturned && !b.written[size_t(y)]) continue;
      const guchar* ra = tarvel_memory_image_row(pm, y, scratch_a.data());
      const guchar* rb = tarvel_memory_image_row(wm, y, scratch_b.data());
      if (std::memcmp(ra, rb, stride) != 0) std::abort();
    }
  }

  // Its warnings were counted above; the rounds say them again.
  composing = true;
  tarvel_fuzz::RoundWork first, second;
  tarvel_fuzz::compose_frame_twice(
      data, size, int(seed % 16) + 1, kMaxPixels * 4,
      [](TarvelImage* image) { return tarvel_webp_new(image); }, &first, &second);
  composing = false;
  return 0;
}
