#include "tarveljpeg.h"

#include <cstring>

#include "tarvelwarning.h"

namespace {

// The source manager: libjpeg's record followed by the way back to the decoder.
struct Source {
  struct jpeg_source_mgr pub;
  TarvelJpeg* decoder;
};

constexpr gint32 kInitialCapacity = 1024;
// The backlog only grows by doubling from 1024 and its sizes are 32-bit; past this
// the stream is given up (only a held arithmetic-coded stream could get here).
constexpr gint64 kBacklogMax = gint64(1) << 30;

TarvelJpeg* decoder_of(j_decompress_ptr d) {
  return reinterpret_cast<Source*>(d->src)->decoder;
}

// ---- Source manager callbacks ----

void init_source(j_decompress_ptr) noexcept {}
void term_source(j_decompress_ptr) noexcept {}

// The library gets all available input as one block at its first request within a
// write; its next request suspends it and takes back what it has not consumed,
// which starts at its resumption point.
boolean fill_input_buffer(j_decompress_ptr d) noexcept {
  TarvelJpeg* self = decoder_of(d);
  if (self->input_length > self->skip) {
    d->src->next_input_byte = self->input + self->skip;
    d->src->bytes_in_buffer = size_t(self->input_length - self->skip);
    self->skip = 0;
    self->input += self->input_length;
    self->input_length = 0;
    return TRUE;
  }
  self->skip -= self->input_length;
  self->input = d->src->next_input_byte;
  self->input_length = gint32(d->src->bytes_in_buffer);
  d->src->bytes_in_buffer = 0;
  return FALSE;
}

// A skip beyond the block is owed by input not yet handed over, however many
// writes that takes.
void skip_input_data(j_decompress_ptr d, long n) noexcept {
  if (n <= 0) return;
  struct jpeg_source_mgr* src = d->src;
  if (src->bytes_in_buffer >= size_t(n)) {
    src->next_input_byte += n;
    src->bytes_in_buffer -= size_t(n);
    return;
  }
  n -= long(src->bytes_in_buffer);
  src->bytes_in_buffer = 0;
  decoder_of(d)->skip += gint32(n);
}

// A fatal library error must not end the viewer: print the library's message once
// and return to the guard around the library call; the decoder then stops for good.
void escape_on_error(j_common_ptr cinfo) noexcept {
  (*cinfo->err->output_message)(cinfo);
  longjmp(static_cast<TarvelJpeg*>(cinfo->client_data)->escape, 1);
}

// ---- Library calls under the error guard ----

using Step = void (*)(TarvelJpeg*);

// The only frames a fatal error unwinds are this one, the step's and the
// library's; none of them holds a C++ object with a destructor.
bool guarded(TarvelJpeg* self, Step step) noexcept {
  if (setjmp(self->escape) != 0) return false;
  step(self);
  return true;
}

void create_step(TarvelJpeg* self) {
  jpeg_create_decompress(&self->decompressor);
}

void announce(TarvelJpeg* self) {
  j_decompress_ptr d = &self->decompressor;
  TarvelImageType type = TARVEL_IMAGE_GRAY;
  if (d->num_components == 3) {
    type = TARVEL_IMAGE_RGB;
  } else if (d->num_components != 1) {
    g_print("jpeg: can't handle %d component images\n", d->num_components);
  }
  tarvel_image_initialize(self->image, int(d->image_width), int(d->image_height), type);
}

// ---- Holding arithmetic-coded streams ----

// The library cannot suspend inside arithmetic-coded data ("Suspension not allowed
// here"), so such a stream fed in pieces would always fail. It is held until the
// end-of-image marker has arrived and then decoded in one go. The marker is found
// by following the segment structure, so that a 0xFF 0xD9 inside a segment does
// not count.
enum ScanState : gint32 {
  kScanEntropy,      // entropy-coded data
  kScanEntropyFF,    // 0xFF seen in entropy-coded data
  kScanSeek,         // between segments, looking for 0xFF
  kScanSeekFF,       // 0xFF seen between segments
  kScanLengthHi,     // first length byte of a segment
  kScanLengthLo,     // second length byte
  kScanPayload,      // segment body
  kScanSosLengthHi,  // the same three for a start-of-scan segment,
  kScanSosLengthLo,  // after which entropy-coded data follows
  kScanSosPayload,
};

// The state after the marker code c (not 0x00 and not 0xFF).
gint32 after_marker(guchar c, bool in_entropy) {
  if (in_entropy && c >= 0xD0 && c <= 0xD7) return kScanEntropy;  // restart marker
  if (c == 0x01 || (c >= 0xD0 && c <= 0xD8)) return kScanSeek;    // no length
  return c == 0xDA ? kScanSosLengthHi : kScanLengthHi;
}

void begin_holding(TarvelJpeg* self) {
  // The header is complete and the library is about to enter the first scan's
  // data: take back everything it holds.
  struct jpeg_source_mgr* src = self->decompressor.src;
  self->input = src->next_input_byte;
  self->input_length = gint32(src->bytes_in_buffer);
  src->bytes_in_buffer = 0;
  self->holding = TRUE;
  self->scanned = 0;
  self->scan_state = kScanEntropy;
  self->scan_count = 0;
}

// Scans the input bytes not scanned before; true once the end-of-image marker is
// among them.
bool end_of_image_arrived(TarvelJpeg* self) {
  const guchar* p = self->input + self->scanned;
  const guchar* const end = self->input + self->input_length;
  gint32 state = self->scan_state;
  gint32 count = self->scan_count;
  bool found = false;
  while (p < end && !found) {
    switch (state) {
      case kScanEntropy:
      case kScanSeek: {
        auto* ff = static_cast<const guchar*>(std::memchr(p, 0xFF, size_t(end - p)));
        if (ff == nullptr) {
          p = end;
        } else {
          p = ff + 1;
          state = state == kScanEntropy ? kScanEntropyFF : kScanSeekFF;
        }
        break;
      }
      case kScanEntropyFF:
      case kScanSeekFF: {
        const guchar c = *p++;
        const bool in_entropy = state == kScanEntropyFF;
        if (c == 0xFF) break;  // fill byte
        if (c == 0x00) {       // stuffed byte, or stray bytes between segments
          state = in_entropy ? kScanEntropy : kScanSeek;
        } else if (c == 0xD9) {
          found = true;
        } else {
          state = after_marker(c, in_entropy);
        }
        break;
      }
      case kScanLengthHi:
      case kScanSosLengthHi:
        count = *p++;
        state = state == kScanLengthHi ? kScanLengthLo : kScanSosLengthLo;
        break;
      case kScanLengthLo:
      case kScanSosLengthLo: {
        count = (count << 8 | *p++) - 2;
        const bool sos = state == kScanSosLengthLo;
        if (count > 0)
          state = sos ? kScanSosPayload : kScanPayload;
        else
          state = sos ? kScanEntropy : kScanSeek;
        break;
      }
      case kScanPayload:
      case kScanSosPayload: {
        const gint32 n = gint32(MIN(gint64(count), gint64(end - p)));
        p += n;
        count -= n;
        if (count == 0) state = state == kScanSosPayload ? kScanEntropy : kScanSeek;
        break;
      }
    }
  }
  self->scan_state = state;
  self->scan_count = count;
  self->scanned = self->input_length;
  return found;
}

// ---- One write's library work: states 0 to 2 ----

void decode_step(TarvelJpeg* self) {
  j_decompress_ptr d = &self->decompressor;

  if (self->state == TARVEL_JPEG_HEADER) {
    if (jpeg_read_header(d, TRUE) == JPEG_SUSPENDED) return;
    announce(self);
    self->state = TARVEL_JPEG_STARTING;
    if (d->arith_code) begin_holding(self);
  }

  if (self->state == TARVEL_JPEG_STARTING) {
    if (self->holding) {
      if (!end_of_image_arrived(self)) return;
      self->holding = FALSE;  // the library now gets the whole stream as one block
    }
    if (!jpeg_start_decompress(d)) return;
    // One buffer for the whole image rather than one per write: it lives in the
    // library's image pool and so goes with the decompressor on every path.
    self->row_buffer = static_cast<JSAMPROW>(
        (*d->mem->alloc_large)(reinterpret_cast<j_common_ptr>(d), JPOOL_IMAGE,
                               size_t(d->output_width) * size_t(d->output_components)));
    self->row = 0;
    self->state = TARVEL_JPEG_ROWS;
  }

  if (self->state == TARVEL_JPEG_ROWS) {
    while (self->row < d->image_height) {
      JSAMPROW rows[1] = {self->row_buffer};
      if (jpeg_read_scanlines(d, rows, 1) == 0) return;  // suspended
      tarvel_image_write(self->image, self->row_buffer, 0, int(self->row), 1);
      self->row++;
    }
    // The stream is never finished: whatever follows the last row is dropped.
    jpeg_destroy_decompress(d);
    self->state = TARVEL_JPEG_DONE;
  }
}

// ---- Buffering ----

// Makes the backlog hold at least needed bytes, doubling its capacity.
bool reserve(TarvelJpeg* self, gint64 needed) {
  if (needed > kBacklogMax) return false;
  gint32 capacity = self->capacity;
  while (capacity < needed) capacity *= 2;
  if (capacity != self->capacity) {
    self->backlog = static_cast<guchar*>(g_realloc(self->backlog, gsize(capacity)));
    self->capacity = capacity;
  }
  return true;
}

// New bytes go behind the carried-over ones; with none carried over, the caller's
// bytes are used where they are.
bool gather(TarvelJpeg* self, const guchar* bytes, gint32 length) {
  if (self->backlog_length == 0) {
    self->input = bytes;
    self->input_length = length;
    return true;
  }
  const gint64 needed = gint64(self->backlog_length) + length;
  if (!reserve(self, needed)) return false;
  if (length > 0) std::memcpy(self->backlog + self->backlog_length, bytes, size_t(length));
  self->input = self->backlog;
  self->input_length = gint32(needed);
  return true;
}

// Copies the unconsumed tail to the front of the backlog while the caller's bytes
// are still valid.
void carry_over(TarvelJpeg* self) {
  const gint32 n = self->input_length;
  self->backlog_length = 0;
  if (n <= 0) return;
  if (self->input < self->backlog || self->input >= self->backlog + self->capacity) {
    // The tail is in the caller's bytes.
    if (!reserve(self, n)) return;
    std::memcpy(self->backlog, self->input, size_t(n));
  } else if (self->input != self->backlog) {
    std::memmove(self->backlog, self->input, size_t(n));
  }
  self->backlog_length = n;
  self->input = self->backlog;
}

// A fatal error, or input that cannot be held: the decompressor goes and the
// decoder ignores everything from now on. Rows already written stay on the image.
void fail(TarvelJpeg* self) {
  jpeg_destroy_decompress(&self->decompressor);
  self->state = TARVEL_JPEG_FAILED;
  self->holding = FALSE;
  self->input_length = 0;
  self->backlog_length = 0;
  self->skip = 0;
}

}  // namespace

// ---- Type ----

G_DEFINE_TYPE(TarvelJpeg, tarvel_jpeg, TARVEL_TYPE_BYTESINK)

static void tarvel_jpeg_class_init(TarvelJpegClass* klass) {
  G_OBJECT_CLASS(klass)->finalize = tarvel_jpeg_destroy;
  klass->write = tarvel_jpeg_write;
}

static void tarvel_jpeg_init(TarvelJpeg* self) {
  self->state = TARVEL_JPEG_HEADER;
  self->backlog_length = 0;
  self->capacity = kInitialCapacity;
  self->backlog = static_cast<guchar*>(g_malloc(kInitialCapacity));
  self->skip = 0;
}

TarvelByteSink* tarvel_jpeg_new(TarvelImage* image) {
  auto* self = static_cast<TarvelJpeg*>(g_object_new(TARVEL_TYPE_JPEG, nullptr));
  self->sink.reserved = nullptr;
  self->image = image;

  // The error manager goes in before creation and the source manager after it:
  // creation clears the record except for err and client_data.
  j_decompress_ptr d = &self->decompressor;
  d->err = jpeg_std_error(&self->error);
  self->error.error_exit = escape_on_error;
  d->client_data = self;
  if (!guarded(self, create_step)) {
    fail(self);
    return TARVEL_BYTESINK(self);
  }
  // Declared sizes the library accepts but memory cannot hold (65500 x 65500) make
  // it fail with its own error instead of allocating without bound; the cap is
  // that of the picture.
  d->mem->max_memory_to_use = long(TARVEL_PICTURE_MAX_BYTES);

  auto* source = g_new0(Source, 1);
  source->pub.init_source = init_source;
  source->pub.fill_input_buffer = fill_input_buffer;
  source->pub.skip_input_data = skip_input_data;
  source->pub.resync_to_restart = jpeg_resync_to_restart;
  source->pub.term_source = term_source;
  source->pub.bytes_in_buffer = 0;
  source->pub.next_input_byte = nullptr;
  source->decoder = self;
  d->src = &source->pub;
  return TARVEL_BYTESINK(self);
}

void tarvel_jpeg_write(TarvelByteSink* sink, const guchar* bytes, gint length, gpointer) noexcept {
  TarvelJpeg* self = TARVEL_JPEG(sink);
  // Finished or failed: whatever comes now is dropped.
  if (self->state >= TARVEL_JPEG_DONE) return;
  if (length < 0) length = 0;

  if (!gather(self, bytes, length)) {
    fail(self);
    return;
  }
  if (!guarded(self, decode_step)) {
    fail(self);
    return;
  }
  if (self->state == TARVEL_JPEG_DONE) self->input_length = 0;
  if (self->holding && self->input_length > kBacklogMax) {
    fail(self);
    return;
  }
  carry_over(self);
  if (self->backlog_length != self->input_length) fail(self);  // could not be held
}

void tarvel_jpeg_destroy(GObject* object) noexcept {
  // clang-format off
  TARVEL_RETURN_IF_FAIL(object != NULL);
  TARVEL_RETURN_IF_FAIL(TARVEL_IS_JPEG (object));
  // clang-format on
  TarvelJpeg* self = TARVEL_JPEG(object);
  // Once finished or failed, the decompressor is already gone.
  if (self->state < TARVEL_JPEG_DONE) jpeg_destroy_decompress(&self->decompressor);
  g_free(self->decompressor.src);
  self->decompressor.src = nullptr;
  g_free(self->backlog);
  self->backlog = nullptr;
  G_OBJECT_CLASS(tarvel_jpeg_parent_class)->finalize(object);
}
