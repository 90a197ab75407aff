#include "tarvelpng.h"

#include <sys/mman.h>
#include <zlib.h>

#include <cstring>

#include "tarvelallowance.h"
#include "tarvelcolour.h"
#include "tarvelexif.h"
#include "tarvelrefptr.h"
#include "tarvelwarning.h"

namespace {

// ---- Limits ----

// The widest and tallest picture taken. The library sizes its two row buffers by
// the declared width the moment the image data begin, and clears one of them: a
// width of 2^31 - 1 would cost gigabytes before a byte of image data has arrived.
// At this width a row of 16-bit RGBA is 8 MB. The height costs the library nothing,
// but the display keeps a word per row and the window scrolls over it; a million
// rows is far beyond any picture that can be held (the picture's own cap, 4 GiB,
// is judged by the display).
constexpr png_uint_32 kMaxWidth = 1000000;
constexpr png_uint_32 kMaxHeight = 1000000;

// The longest chunk other than image data that the reader ever sees. The library
// holds such a chunk whole before it looks at it, growing its buffer a little per
// write and copying everything each time, so that a long chunk arriving in small
// pieces costs time quadratic in its length (a 20 MB text chunk in 256-byte writes
// takes half a minute). Every chunk the picture needs is shorter than this
// (PLTE is at most 768 bytes); the gate below keeps longer ones from the reader.
constexpr png_uint_32 kForwardMax = 1024;

// All the library may hold at once: its row buffers at the widest picture, zlib's
// state and window, and small change. Its allocations beyond this fail, which it
// reports as an error.
constexpr gsize kLibraryMemoryMax = gsize(64) << 20;

// ---- The chunk gate ----

// The reader gets the signature, the chunks the picture needs (IHDR, PLTE, tRNS,
// IDAT, IEND) and, for every other chunk, and for a needed one too long to be
// valid, a short stand-in of the same type in its place (feed_stand_in). The
// library then sees the chunk order the stream has (a chunk between image data
// chunks still ends them, as it must) and drops the stand-ins unread, however long
// the chunks they stand for: text, colour profiles, the animation chunks of APNG
// (whose default image is the IDAT picture), and unknown ones. The gate itself
// gathers the first bytes of an eXIf chunk before the image data (gather_exif).
constexpr png_uint_32 chunk_type(const char (&name)[5]) {
  return png_uint_32(guchar(name[0])) << 24 | png_uint_32(guchar(name[1])) << 16 |
         png_uint_32(guchar(name[2])) << 8 | png_uint_32(guchar(name[3]));
}
constexpr png_uint_32 kIHDR = chunk_type("IHDR");
constexpr png_uint_32 kIDAT = chunk_type("IDAT");
constexpr png_uint_32 kPLTE = chunk_type("PLTE");
constexpr png_uint_32 kEXIF = chunk_type("eXIf");
constexpr png_uint_32 kNeeded[] = {kIHDR, kPLTE, chunk_type("tRNS"), chunk_type("IEND")};

constexpr guint64 kSignatureLength = 8;

enum Gate : gint32 {
  kGateSignature,  // the signature's bytes, for the reader to check
  kGateHeader,     // a chunk's length and type
  kGatePass,       // a chunk's data and CRC, for the reader
  kGateDrop,       // a chunk's data and CRC, dropped
};

png_uint_32 read_u32(const guchar* p) {
  return png_uint_32(p[0]) << 24 | png_uint_32(p[1]) << 16 | png_uint_32(p[2]) << 8 | p[3];
}

// Image data go through whatever their length (the reader takes them in pieces and
// checks the length against the picture); so do lengths the format does not allow
// (2^31 and more), which the reader refuses at once.
bool passes_whole(png_uint_32 length, png_uint_32 type) {
  if (type == kIDAT || length > PNG_UINT_31_MAX) return true;
  if (length > kForwardMax) return false;
  for (png_uint_32 needed : kNeeded)
    if (type == needed) return true;
  return false;
}

// ---- Adam7 ----

// Rows of pass p (0-6) are those from PNG_PASS_START_ROW(p) in steps of
// 1 << PNG_PASS_ROW_SHIFT(p). Once pass p is in, the rows known are spaced this far
// apart: a row of pass p stands for itself and the rows below it up to the next
// known one.
constexpr int kBlockHeight[7] = {8, 8, 4, 4, 2, 2, 1};

bool row_in_pass(png_uint_32 y, int pass) {
  return y >= png_uint_32(PNG_PASS_START_ROW(pass)) &&
         ((y - png_uint_32(PNG_PASS_START_ROW(pass))) & ((1u << PNG_PASS_ROW_SHIFT(pass)) - 1)) ==
             0;
}

// The last pass with pixels in row y: after it the row is whole.
int last_pass(png_uint_32 y, png_uint_32 width) {
  for (int pass = 6; pass > 0; --pass)
    if (row_in_pass(y, pass) && PNG_PASS_COLS(width, pass) > 0) return pass;
  return 0;
}

// The passes are kept as the library delivers them, each in its own plane of
// PNG_PASS_ROWS x PNG_PASS_COLS pixels, one after the other in one mapping. A pass
// touches only the pages its own pixels fill: the first, a 64th of the picture.
gsize plane_size(png_uint_32 width, png_uint_32 height, int pass, gsize channels) {
  return gsize(PNG_PASS_ROWS(height, pass)) * PNG_PASS_COLS(width, pass) * channels;
}

guchar* plane_row(TarvelPng* self, int pass, png_uint_32 y) {
  const gsize stride = gsize(PNG_PASS_COLS(png_uint_32(self->width), pass)) * self->channels;
  const gsize index = (y - png_uint_32(PNG_PASS_START_ROW(pass))) >> PNG_PASS_ROW_SHIFT(pass);
  return self->rows + self->plane_offset[pass] + index * stride;
}

// Row y as known once pass `pass` is in: each pixel known repeated across the
// columns later passes fill (blocky, as the library's own merge makes it), so that
// every pixel shown is one of the picture's own. The passes refine a grid: the
// pixels known in a row are the multiples of the smallest of their first columns
// (or, for a pass starting at column 0, its step).
void assemble_row(TarvelPng* self, png_uint_32 y, int pass) {
  const png_uint_32 width = png_uint_32(self->width);
  const gsize channels = self->channels;
  int step = 8;
  for (int q = 0; q <= pass; ++q)
    if (row_in_pass(y, q)) {
      const int start = PNG_PASS_START_COL(q);
      step = MIN(step, start > 0 ? start : 1 << PNG_PASS_COL_SHIFT(q));
    }
  for (int q = 0; q <= pass; ++q) {
    if (!row_in_pass(y, q)) continue;
    const png_uint_32 cols = PNG_PASS_COLS(width, q);
    const guchar* in = plane_row(self, q, y);
    for (png_uint_32 i = 0; i < cols; ++i, in += channels) {
      const png_uint_32 x = png_uint_32(PNG_PASS_START_COL(q)) + (i << PNG_PASS_COL_SHIFT(q));
      const png_uint_32 end = MIN(width, x + png_uint_32(step));
      guchar* out = self->assembled + gsize(x) * channels;
      for (png_uint_32 c = x; c < end; ++c, out += channels) std::memcpy(out, in, channels);
    }
  }
}

// Whether a row is one colour throughout: the displays keep such a row as its
// colour, without touching its pages, so it costs nothing to draw.
bool uniform(const guchar* row, gsize row_bytes, gsize channels) {
  return row_bytes <= channels || std::memcmp(row, row + channels, row_bytes - channels) == 0;
}

// ---- Library hooks ----

TarvelPng* decoder_of(png_structp png) {
  return static_cast<TarvelPng*>(png_get_error_ptr(png));
}

// The stream's one warning; the library's later messages are counted, not shown.
void report(TarvelPng* self, const char* message) {
  self->messages++;
  if (self->warned) return;
  self->warned = TRUE;
  g_warning("png: %s", message);
}

void on_error(png_structp png, png_const_charp message) noexcept {
  TarvelPng* self = decoder_of(png);
  if (!self->stopping) report(self, message);
  longjmp(self->escape, 1);
}

// The library warns about data it could read around (a damaged tRNS, extra image
// data): damage all the same, shown as the stream's one warning.
void on_warning(png_structp png, png_const_charp message) noexcept {
  report(decoder_of(png), message);
}

// Each block carries its size in front, so that the library's memory is counted.
constexpr gsize kBlockHead = 16;  // keeps the block's alignment

png_voidp on_malloc(png_structp png, png_alloc_size_t size) noexcept {
  auto* self = static_cast<TarvelPng*>(png_get_mem_ptr(png));
  if (size > kLibraryMemoryMax - MIN(self->library_bytes, kLibraryMemoryMax)) return nullptr;
  auto* block = static_cast<guchar*>(g_try_malloc(size + kBlockHead));
  if (block == nullptr) return nullptr;
  std::memcpy(block, &size, sizeof size);
  self->library_bytes += size;
  self->library_peak = MAX(self->library_peak, self->library_bytes);
  return block + kBlockHead;
}

void on_free(png_structp png, png_voidp pointer) noexcept {
  if (pointer == nullptr) return;
  auto* self = static_cast<TarvelPng*>(png_get_mem_ptr(png));
  guchar* block = static_cast<guchar*>(pointer) - kBlockHead;
  png_alloc_size_t size;
  std::memcpy(&size, block, sizeof size);
  self->library_bytes -= size;
  g_free(block);
}

// ---- Progressive reader callbacks ----

void drop_rows(TarvelPng* self) {
  if (self->rows != nullptr) munmap(self->rows, self->rows_size);
  self->rows = nullptr;
  self->rows_size = 0;
  g_free(self->assembled);
  self->assembled = nullptr;
}

void drop_exif(TarvelPng* self) {
  g_free(self->exif);
  self->exif = nullptr;
  self->exif_length = self->exif_left = 0;
}

// What the colour chunks before the image data say goes to the display before the
// announcement; they never reach the reader, which applies nothing of them.
void report_colour(TarvelPng* self, int png_colour_type) {
  TarvelImageColour colour;
  switch (tarvel_png_colour_resolve(&self->colour, &colour)) {
    case TARVEL_PNG_COLOUR_SAID:
      // Gray pictures (with or without alpha; shown as RGB) take gray profiles.
      colour.colours = (png_colour_type & PNG_COLOR_MASK_COLOR) != 0 ? 3 : 1;
      tarvel_image_set_colour(self->image, &colour);
      break;
    case TARVEL_PNG_COLOUR_DAMAGED:
      tarvel_colour_warn("its chunk cannot be inflated within bounds");
      break;
    case TARVEL_PNG_COLOUR_NONE:
      break;
  }
  tarvel_png_colour_clear(&self->colour);
}

// The picture's header and the chunks before its data are in: the rows are to come
// as 8-bit gray, RGB or RGBA.
void on_info(png_structp png, png_infop info) noexcept {
  TarvelPng* self = decoder_of(png);
  png_uint_32 width, height;
  int depth, colour, interlace;
  png_get_IHDR(png, info, &width, &height, &depth, &colour, &interlace, nullptr, nullptr);
  const bool transparent = png_get_valid(png, info, PNG_INFO_tRNS) != 0;
  const bool alpha = transparent || (colour & PNG_COLOR_MASK_ALPHA) != 0;
  // Palettes to RGB, gray below 8 bits to 8, a transparent colour to alpha.
  if (colour == PNG_COLOR_TYPE_PALETTE || depth < 8 || transparent) png_set_expand(png);
  png_set_scale_16(png);  // 16-bit samples to 8, rounded
  // Gray stays gray unless it comes with alpha, which the display takes as RGBA only.
  if (alpha && (colour & PNG_COLOR_MASK_COLOR) == 0) png_set_gray_to_rgb(png);
  self->interlaced = interlace != PNG_INTERLACE_NONE;
  // Every row of the picture comes to the row callback in each pass.
  if (self->interlaced) png_set_interlace_handling(png);
  png_read_update_info(png, info);

  self->width = int(width);
  self->height = int(height);
  self->channels = png_get_channels(png, info);
  self->row_bytes = png_get_rowbytes(png, info);
  const TarvelImageType type = self->channels == 1   ? TARVEL_IMAGE_GRAY
                               : self->channels == 3 ? TARVEL_IMAGE_RGB
                                                     : TARVEL_IMAGE_RGBA;
  self->state = TARVEL_PNG_ROWS;
  // The display takes the orientation before the announcement, so that every row
  // lands where the turned picture has it.
  if (self->exif != nullptr) {
    const int orientation = tarvel_exif_orientation(self->exif, self->exif_length);
    drop_exif(self);
    if (orientation > 1) tarvel_image_set_orientation(self->image, orientation);
  }
  report_colour(self, colour);
  tarvel_image_initialize(self->image, self->width, self->height, type);

  // A display that holds no picture of this size (too large to show; it said so)
  // gets no rows: the reader stops here rather than inflate them for nothing.
  if (tarvel_image_refused(self->image)) {
    self->stopping = TRUE;
    png_error(png, "the display refused the picture");
  }
  if (!self->interlaced) return;
  // The passes of an interlaced picture build on each other, so the passes so far
  // are kept: zeroed pages, touched only as pixels arrive. They are held under the
  // same cap as the display's picture; without them the picture cannot be shown.
  if (!tarvel_picture_too_large(self->width, self->height)) {
    gsize size = 0;
    for (int pass = 0; pass < 7; ++pass) {
      self->plane_offset[pass] = size;
      size += plane_size(width, height, pass, self->channels);
    }
    self->assembled = static_cast<guchar*>(g_try_malloc(self->row_bytes));
    void* mem = size == 0 ? MAP_FAILED
                          : mmap(nullptr, size, PROT_READ | PROT_WRITE,
                                 MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (mem != MAP_FAILED && self->assembled != nullptr) {
      self->rows = static_cast<guchar*>(mem);
      self->rows_size = size;
      return;
    }
    if (mem != MAP_FAILED) munmap(mem, size);
  }
  png_error(png, "interlaced image too large to hold");
}

// Rows are drawn within the stream's allowance (tarvelallowance.h). A row of one
// colour costs nothing. A row of a picture that is not interlaced is final as it
// comes; one the allowance cannot pay for ends the picture there (the data can
// describe up to about 8000 pixels a byte, and a gigapixel of them would cost the
// display gigabytes).
//
// In an interlaced one, each pass's row is kept, and shown blocky: its pixels
// repeated across the columns the later passes fill, and over the rows below it
// that later passes fill. From its first pass on the whole picture shows, coarse.
// Repeating rather than interpolating, because each pixel shown is then one of the
// picture's own (no blur over the sharp edges that drawings, text and screenshots,
// the bulk of PNG pictures, are made of), and every later pass overwrites exactly
// the pixels it owns, so the last pass leaves libpng's picture. But a coarse row
// stands for up to 64 times the pixels its data hold: it is shown, with the rows
// below it, only when the allowance pays for them all, else not at all (it is kept,
// and a later pass that pays shows it). Shown alone it would cost a row of pages
// for an eighth of the pixels, and rows spread over the picture touch all of it. A
// row's last pass always shows it, for the data then describe the whole row; over
// the rows below it as far as paid for.
// The library also calls for the rows a pass does not have (null, or the row above
// repeated); they are covered already.
void on_row(png_structp png, png_bytep row, png_uint_32 y, int pass) noexcept {
  TarvelPng* self = decoder_of(png);
  if (row == nullptr) return;
  const guint64 width = guint64(self->width);
  if (!self->interlaced) {
    if (!uniform(row, self->row_bytes, self->channels) &&
        !tarvel_allowance_take(&self->allowance, width)) {
      tarvel::GMemory<char> message(g_strdup_printf(
          "%" G_GUINT64_FORMAT " bytes of image data cannot pay for a picture of %d x %d pixels",
          self->allowance.received, self->width, self->height));
      report(self, message.get());
      self->stopping = TRUE;
      message.reset();
      png_error(png, "over the allowance");
    }
    tarvel_image_write(self->image, row, 0, int(y), 1);
    self->drawn += width;
    return;
  }
  if (pass < 0 || pass > 6 || !row_in_pass(y, pass) || y >= png_uint_32(self->height)) return;
  // The library hands the pass's row spread to the picture's width, pixel i of the
  // pass repeated from column i << PNG_PASS_COL_SHIFT(pass) on; the plane keeps it
  // packed.
  const png_uint_32 cols = PNG_PASS_COLS(png_uint_32(self->width), pass);
  const gsize channels = self->channels;
  guchar* kept = plane_row(self, pass, y);
  for (png_uint_32 i = 0; i < cols; ++i, kept += channels)
    std::memcpy(kept, row + (gsize(i) << PNG_PASS_COL_SHIFT(pass)) * channels, channels);
  assemble_row(self, y, pass);
  // Rows of the block below the picture cost nothing.
  const int block = MIN(kBlockHeight[pass], self->height - int(y));
  int count = kBlockHeight[pass];
  if (!uniform(self->assembled, self->row_bytes, self->channels)) {
    if (pass == last_pass(y, png_uint_32(self->width))) {
      // Whole: shown in any case; over the rows below as far as paid for.
      tarvel_allowance_spend(&self->allowance, width);
      if (block > 1 && !tarvel_allowance_take(&self->allowance, width * guint64(block - 1)))
        count = 1;
    } else if (!tarvel_allowance_take(&self->allowance, width * guint64(block))) {
      return;
    }
  }
  tarvel_image_write(self->image, self->assembled, 0, int(y), count);
  self->drawn += width * guint64(MIN(count, block));
}

void on_end(png_structp png, png_infop) noexcept {
  decoder_of(png)->state = TARVEL_PNG_DONE;
}

// ---- Feeding the reader ----

bool finished(const TarvelPng* self) {
  return self->state == TARVEL_PNG_DONE || self->state == TARVEL_PNG_FAILED ||
         self->state == TARVEL_PNG_CUT_SHORT;
}

void cancel_pause(TarvelPng* self) {
  if (self->pause_idle != 0) g_source_remove(self->pause_idle);
  self->pause_idle = 0;
}

// The reader and what it needed go; the rows shown stay.
void finish(TarvelPng* self, gint32 state) {
  cancel_pause(self);
  self->held_length = 0;
  if (self->png != nullptr) png_destroy_read_struct(&self->png, &self->info, nullptr);
  self->png = nullptr;
  self->info = nullptr;
  drop_rows(self);
  drop_exif(self);
  tarvel_png_colour_clear(&self->colour);
  self->state = state;
}

// The only frames a library error unwinds are this one and the library's (with the
// callbacks above, which hold nothing with a destructor).
bool process(TarvelPng* self, const guchar* bytes, gsize length) noexcept {
  if (setjmp(self->escape) != 0) return false;
  png_process_data(self->png, self->info, const_cast<png_bytep>(bytes), length);
  return true;
}

void feed(TarvelPng* self, const guchar* bytes, gsize length) {
  if (length == 0 || finished(self)) return;
  if (!process(self, bytes, length))
    finish(self, TARVEL_PNG_FAILED);
  else if (self->state == TARVEL_PNG_DONE)
    finish(self, TARVEL_PNG_DONE);
}

// A short chunk of the header's type in place of the chunk: empty, but for a
// palette. The reader drops it, or, for a chunk it needs, judges it as it would the
// chunk, which is too long to be valid: an empty IHDR is refused, an empty tRNS
// ignored with a warning, an empty IEND ends the stream. A palette stands in as one
// byte, a length no palette has, which the reader refuses for a palette picture and
// ignores otherwise, as it would the long one (an empty one it would refuse for
// every picture).
void feed_stand_in(TarvelPng* self) {
  guchar chunk[13] = {0, 0, 0, 0};
  std::memcpy(chunk + 4, self->header + 4, 4);
  const gsize data = read_u32(chunk + 4) == kPLTE ? 1 : 0;
  chunk[3] = guchar(data);
  chunk[8] = 0;
  const uLong crc = crc32(0, chunk + 4, uInt(4 + data));
  for (int i = 0; i < 4; ++i) chunk[8 + data + gsize(i)] = guchar(crc >> (24 - 8 * i));
  feed(self, chunk, 12 + data);
}

// An eXIf chunk counts where the format puts it: once, before the image data; the
// rows are shown as they come, so an orientation told after the first of them
// would come too late. Only its first bytes are gathered, all the orientation needs.
void begin_exif(TarvelPng* self, png_uint_32 length) {
  if (self->state != TARVEL_PNG_HEADER || self->exif != nullptr || length == 0) return;
  self->exif_left = MIN(gsize(length), TARVEL_EXIF_READ);
  self->exif = static_cast<guchar*>(g_try_malloc(self->exif_left));
  if (self->exif == nullptr) self->exif_left = 0;
}

void gather_exif(TarvelPng* self, const guchar* bytes, gsize length) {
  const gsize n = MIN(length, self->exif_left);
  if (n == 0) return;
  std::memcpy(self->exif + self->exif_length, bytes, n);
  self->exif_length += n;
  self->exif_left -= n;
}

// Passes the input through the gate into the reader. Bytes that go through in one
// piece of input go in one call; a header is held until it is whole and judged.
void gate(TarvelPng* self, const guchar* bytes, gsize length) {
  const guchar* end = bytes + length;
  const guchar* p = bytes;
  const guchar* span = bytes;  // first byte to pass not yet given to the reader
  while (p < end && !finished(self)) {
    switch (self->gate) {
      case kGateSignature:
      case kGatePass: {
        const gsize n = gsize(MIN(guint64(end - p), self->gate_left));
        // The image data, and only they, pay for pixels (their CRC with them).
        if (self->gate == kGatePass && self->image_data)
          tarvel_allowance_receive(&self->allowance, n);
        p += n;
        self->gate_left -= n;
        if (self->gate_left == 0) self->gate = kGateHeader;
        break;
      }
      case kGateDrop: {
        const gsize n = gsize(MIN(guint64(end - p), self->gate_left));
        gather_exif(self, p, n);
        tarvel_png_colour_gather(&self->colour, p, n);
        p += n;
        span = p;
        self->gate_left -= n;
        if (self->gate_left == 0) self->gate = kGateHeader;
        break;
      }
      case kGateHeader: {
        if (self->header_bytes == 0) {
          // What passes before the header goes now; the header waits for its verdict.
          feed(self, span, gsize(p - span));
          span = p;
          if (finished(self)) break;
        }
        const gsize n = MIN(gsize(end - p), gsize(8 - self->header_bytes));
        std::memcpy(self->header + self->header_bytes, p, n);
        self->header_bytes += gint32(n);
        p += n;
        if (self->header_bytes < 8) break;
        const bool here = span + 8 == p;  // the whole header is in this input
        self->header_bytes = 0;
        const png_uint_32 length = read_u32(self->header);
        const png_uint_32 type = read_u32(self->header + 4);
        // The format puts IHDR first. The reader refuses a chunk it knows before it,
        // but would take a stand-in (or a chunk it does not know) and read on.
        if (!self->had_header && type != kIHDR) {
          report(self, "missing IHDR");
          finish(self, TARVEL_PNG_FAILED);
          break;
        }
        self->had_header = TRUE;
        self->gate_left = guint64(length) + 4;  // data and CRC
        self->image_data = type == kIDAT;
        if (passes_whole(length, type)) {
          self->gate = kGatePass;
          if (!here) {
            feed(self, self->header, 8);
            span = p;
          }
        } else {
          self->gate = kGateDrop;
          span = p;
          if (type == kEXIF) begin_exif(self, length);
          // Colour chunks count before the image data, where the format puts them.
          if (self->state == TARVEL_PNG_HEADER)
            tarvel_png_colour_begin(&self->colour, type, length);
          feed_stand_in(self);
        }
        break;
      }
    }
  }
  // A header begun here waits in self->header; what passes before it goes now.
  if (self->header_bytes == 0) feed(self, span, gsize(p - span));
}

// Makes the reader, with its limits. A failure here (out of memory) leaves the
// decoder failed.
bool create_reader(TarvelPng* self) noexcept {
  self->png = png_create_read_struct_2(PNG_LIBPNG_VER_STRING, self, on_error, on_warning, self,
                                       on_malloc, on_free);
  if (self->png == nullptr) return false;
  if (setjmp(self->escape) != 0) return false;
  self->info = png_create_info_struct(self->png);
  if (self->info == nullptr) return false;
  png_set_user_limits(self->png, kMaxWidth, kMaxHeight);
  // The reader never gets a chunk it would hold whole that is longer than this
  // (the gate sees to it); should one slip through, the library refuses it instead
  // of holding it.
  png_set_chunk_malloc_max(self->png, kForwardMax);
  // Every chunk but IHDR, PLTE, tRNS, IDAT and IEND is dropped unread: nothing
  // else changes the picture, and the gate hands the reader only empty ones.
  png_set_keep_unknown_chunks(self->png, PNG_HANDLE_CHUNK_NEVER, nullptr, -1);
  png_set_progressive_read_fn(self->png, self, on_info, on_row, on_end);
  return true;
}

// ---- Holding input ----

// While the input keeps coming, it goes to the reader in blocks of at least this
// much: the reader's cost per call (zlib's set-up, its careful path at the end of
// each piece of input, checksums over small pieces) would otherwise be paid every
// 256 bytes, a tenth of the whole decode. Held input goes to the reader as soon as
// the input pauses (the main loop has nothing else to do), so that a slow stream
// still shows its rows as their data arrive; and at its end.
constexpr gsize kHold = gsize(32) << 10;

void give_held(TarvelPng* self) {
  const gsize n = self->held_length;
  self->held_length = 0;
  gate(self, self->held, n);
}

gboolean on_pause(gpointer data) noexcept {
  auto* self = static_cast<TarvelPng*>(data);
  self->pause_idle = 0;
  give_held(self);
  return G_SOURCE_REMOVE;
}

void hold(TarvelPng* self, const guchar* bytes, gsize length) {
  const gsize needed = self->held_length + length;
  if (needed > self->held_capacity) {
    self->held_capacity = MAX(needed, 2 * kHold);
    self->held = static_cast<guchar*>(g_realloc(self->held, self->held_capacity));
  }
  std::memcpy(self->held + self->held_length, bytes, length);
  self->held_length = needed;
  if (self->pause_idle == 0) self->pause_idle = g_idle_add(on_pause, self);
}

}  // namespace

// ---- Type ----

G_DEFINE_TYPE(TarvelPng, tarvel_png, TARVEL_TYPE_BYTESINK)

static void tarvel_png_class_init(TarvelPngClass* klass) {
  G_OBJECT_CLASS(klass)->finalize = tarvel_png_destroy;
  klass->write = tarvel_png_write;
  klass->close = tarvel_png_close;
}

static void tarvel_png_init(TarvelPng* self) {
  self->state = TARVEL_PNG_HEADER;
  self->gate = kGateSignature;
  self->gate_left = kSignatureLength;
}

TarvelByteSink* tarvel_png_new(TarvelImage* image) {
  auto* self = static_cast<TarvelPng*>(g_object_new(TARVEL_TYPE_PNG, nullptr));
  self->sink.reserved = nullptr;
  self->image = image;
  if (!create_reader(self)) {
    report(self, "cannot make a reader");
    finish(self, TARVEL_PNG_FAILED);
  }
  return TARVEL_BYTESINK(self);
}

void tarvel_png_write(TarvelByteSink* sink, const guchar* bytes, gint length, gpointer) noexcept {
  TarvelPng* self = TARVEL_PNG(sink);
  if (finished(self) || length <= 0) return;
  const gsize n = gsize(length);
  if (n < kHold) {
    hold(self, bytes, n);
    if (self->held_length >= kHold) give_held(self);
    return;
  }
  // A large write goes to the reader where it is, after what is held.
  give_held(self);
  gate(self, bytes, n);
}

// What is held goes to the reader; then the rows decoded are all on the image. What
// the library still holds goes with the stream: part of a row, which cannot be shown
// unfiltered, and sometimes a row's worth of bytes that zlib has decoded but gives
// out only when more input comes. A stream that just stops is no news, as for the
// other kinds: no warning.
void tarvel_png_close(TarvelByteSink* sink, gpointer) noexcept {
  TarvelPng* self = TARVEL_PNG(sink);
  if (finished(self)) return;
  give_held(self);
  if (!finished(self)) finish(self, TARVEL_PNG_CUT_SHORT);
}

void tarvel_png_destroy(GObject* object) noexcept {
  // clang-format off
  TARVEL_RETURN_IF_FAIL(object != NULL);
  TARVEL_RETURN_IF_FAIL(TARVEL_IS_PNG (object));
  // clang-format on
  TarvelPng* self = TARVEL_PNG(object);
  if (!finished(self)) finish(self, TARVEL_PNG_CUT_SHORT);
  g_free(self->held);
  self->held = nullptr;
  G_OBJECT_CLASS(tarvel_png_parent_class)->finalize(object);
}
