#include "tarvelwebp.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstring>

#include "tarvelallowance.h"
#include "tarvelcolour.h"
#include "tarvelexif.h"
#include "tarvelrefptr.h"
#include "tarvelwarning.h"

namespace {

constexpr gsize kInitialCapacity = 4096;

// Losslessly coded data (the lossless format, or alpha compressed the same way)
// can describe a whole picture in a few bytes: their codes may take no bits per
// pixel. The library then fills, and allocates in proportion to, the area the
// picture declares (16383 x 16383 is 1 GiB of pixels, and its transforms are decoded
// whole before the first row), whatever the data. Such a picture is decoded only
// once the stream's allowance (tarvelallowance.h) covers its area; the library's own
// copy, its output and the display's picture then cost 4 bytes a pixel each.

// At every step the library decodes again what it could not finish at the last one:
// the macroblock where lossy data ran out, or, for lossless data, everything from its
// last checkpoint (every eight rows). While the input streams, the data are handed
// over in steps of at least this much, and at every pause. Lossless steps are about
// the data of kLosslessStepRows rows, within bounds; they are also the most the
// library is handed at once, for its lossless decoder reports the rows of a step
// that fails on damaged data as none at all.
constexpr gsize kLossyStep = gsize(8) << 10;
constexpr guint64 kLosslessStepRows = 32;
constexpr gsize kLosslessStepMin = gsize(16) << 10;
constexpr gsize kLosslessStepMax = gsize(1) << 20;

// Pages of rows already drawn are given back in steps of at least this much.
constexpr gsize kReleaseStep = gsize(256) << 10;

bool finished(const TarvelWebp* self) {
  return self->state == TARVEL_WEBP_DONE || self->state == TARVEL_WEBP_FAILED;
}

const char* status_text(VP8StatusCode status) {
  switch (status) {
    case VP8_STATUS_OUT_OF_MEMORY:
      return "out of memory";
    case VP8_STATUS_UNSUPPORTED_FEATURE:
      return "a feature the library does not support";
    case VP8_STATUS_SUSPENDED:
    case VP8_STATUS_NOT_ENOUGH_DATA:
      return "the image data end before the picture";
    default:
      return "bad image data";
  }
}

void cancel_pause(TarvelWebp* self) {
  if (self->pause_idle != 0) g_source_remove(self->pause_idle);
  self->pause_idle = 0;
}

// Lets go of what one frame's decoding holds: the library, its output, the image
// data and the canvas row.
void release_frame(TarvelWebp* self) {
  cancel_pause(self);
  if (self->decoder != nullptr) WebPIDelete(self->decoder);
  self->decoder = nullptr;
  if (self->output != nullptr) munmap(self->output, self->output_size);
  self->output = nullptr;
  self->output_size = 0;
  g_free(self->data);
  self->data = nullptr;
  self->length = self->capacity = 0;
  g_free(self->canvas_row);
  self->canvas_row = nullptr;
}

// Lets go of everything but the picture already drawn.
void release(TarvelWebp* self) {
  release_frame(self);
  g_free(self->exif);
  self->exif = nullptr;
  self->exif_length = self->exif_capacity = 0;
  if (self->profile != nullptr) g_byte_array_unref(self->profile);
  self->profile = nullptr;
  g_free(self->held);
  self->held = nullptr;
  self->held_length = 0;
}

void finish(TarvelWebp* self) {
  release(self);
  self->state = TARVEL_WEBP_DONE;
}

// Damaged data: one warning, and the decoder stops for good. Rows already drawn stay.
void fail(TarvelWebp* self, const char* what) {
  if (self->state >= TARVEL_WEBP_ROWS)
    g_warning("WebP data damaged (%s): %d of %d rows shown", what, self->rows, self->out_height);
  else
    g_warning("WebP data damaged: %s", what);
  release(self);
  self->state = TARVEL_WEBP_FAILED;
}

// ---- Frames ----

// The current frame as the display is told it: its placement clipped to the canvas,
// for what lies beyond is never shown.
TarvelImageFrame frame_info(const TarvelWebp* self) {
  const TarvelWebpFile& file = self->file;
  TarvelImageFrame f = {};
  f.number = self->frame_number;
  f.left = file.frame_x;
  f.top = file.frame_y;
  f.width = CLAMP(self->width - file.frame_x, 0, file.frame_width);
  f.height = CLAMP(self->height - file.frame_y, 0, file.frame_height);
  f.delay_ms = file.frame_duration;
  f.disposal = (file.frame_flags & TARVEL_WEBP_FRAME_DISPOSE) != 0 ? TARVEL_IMAGE_DISPOSE_BACKGROUND
                                                                   : TARVEL_IMAGE_DISPOSE_KEEP;
  f.transparent_index = -1;
  f.blend = (file.frame_flags & TARVEL_WEBP_FRAME_NO_BLEND) == 0;
  // The loop count is the number of plays, 0 for ever, as the format's own decoder
  // and browsers read it. An animation without the chunk (which the format requires)
  // plays once, as one without a count does elsewhere.
  f.plays = file.loop_count < 0 ? 1 : file.loop_count;
  return f;
}

// The frame's pixels are all drawn (or all of them there will be): what it held is
// let go, and the container is followed to the next frame. The display may ask to
// stop here.
void end_frame(TarvelWebp* self) {
  release_frame(self);
  self->received = self->given = 0;
  self->in_place = FALSE;
  self->rows = 0;
  self->released = 0;
  self->lossless = FALSE;
  self->paid = FALSE;
  self->state = TARVEL_WEBP_CONTAINER;
  self->taking = FALSE;
  self->frame_open = FALSE;
  if (tarvel_image_frame_end(self->image)) self->hold = TRUE;
}

// The library has finished the picture: a frame ends, a still picture is done.
void picture_done(TarvelWebp* self) {
  if (self->frame_open)
    end_frame(self);
  else
    finish(self);
}

// Image data the library cannot decode. A later frame's are not warned about: the
// frame keeps the rows drawn and the animation goes on. Its data are decoded again
// each time it shows, where a warning would come every round; the first frame's
// damage, which ends everything, is said once.
void image_failed(TarvelWebp* self, const char* what) {
  if (self->frame_number > 1)
    end_frame(self);
  else
    fail(self, what);
}

// A frame header has been read. The first frame begins with the picture's
// announcement; a later one begins now.
void begin_frame(TarvelWebp* self) {
  self->frame_number++;
  if (self->frame_number == 1) return;
  self->frame_open = TRUE;
  const TarvelImageFrame info = frame_info(self);
  self->taking = tarvel_image_frame_begin(self->image, &info) && info.width > 0 && info.height > 0;
}

// ---- Image data ----

bool append(TarvelWebp* self, const guchar* bytes, gsize n) {
  if (n == 0) return true;
  const gsize needed = self->length + n;
  if (needed > self->capacity) {
    gsize capacity = MAX(self->capacity, kInitialCapacity);
    while (capacity < needed) capacity *= 2;
    // The library has the old address; it gets the new one with the next step.
    auto* grown = static_cast<guchar*>(g_try_realloc(self->data, capacity));
    if (grown == nullptr) return false;
    self->data = grown;
    self->capacity = capacity;
  }
  std::memcpy(self->data + self->length, bytes, n);
  self->length = needed;
  return true;
}

// Keeps bytes of the Exif block. The first piece tells how many are to come, so
// the buffer is made once; a block no memory is found for reads as none.
void keep_exif(TarvelWebp* self, const guchar* bytes, gsize n) {
  if (self->exif_capacity == 0) {
    self->exif_capacity = n + self->file.exif_left;
    self->exif = static_cast<guchar*>(g_try_malloc(self->exif_capacity));
  }
  if (self->exif == nullptr || n == 0) return;
  std::memcpy(self->exif + self->exif_length, bytes, n);
  self->exif_length += n;
}

// The Exif bytes picked out are all there: their orientation is kept for the
// announcement, they are not.
void read_exif(TarvelWebp* self) {
  self->orientation = tarvel_exif_orientation(self->exif, self->exif_length);
  g_free(self->exif);
  self->exif = nullptr;
  self->exif_length = self->exif_capacity = 0;
}

// Keeps bytes of the colour profile as they arrive, up to the bound.
void keep_profile(TarvelWebp* self, const guchar* bytes, gsize n) {
  if (self->profile_dropped) return;
  if (self->profile == nullptr) self->profile = g_byte_array_new();
  if (self->profile->len + n > TARVEL_WEBP_PROFILE_MAX) {
    g_byte_array_unref(self->profile);
    self->profile = nullptr;
    self->profile_dropped = TRUE;
    return;
  }
  g_byte_array_append(self->profile, bytes, guint(n));
}

// The colour profile, whole, goes to the display before the announcement.
void report_colour(TarvelWebp* self) {
  if (self->profile_dropped) tarvel_colour_warn("larger than any profile in use");
  if (self->profile == nullptr) return;
  if (self->profile->len == self->file.profile_length) {
    TarvelImageColour colour = {};
    colour.colours = 3;
    colour.icc = self->profile->data;
    colour.icc_size = self->profile->len;
    tarvel_image_set_colour(self->image, &colour);
  }
  g_byte_array_unref(self->profile);
  self->profile = nullptr;
}

// Walks the container over the new bytes, gathering the image data and the Exif
// block's first bytes. Returns how many it took: all of them, unless a frame's image
// data have ended before them (*completed), for the frame to end before the bytes
// after it are looked at.
gsize take(TarvelWebp* self, const guchar* bytes, gsize length, bool* completed) {
  TarvelWebpPiece piece;
  const guchar* picked;
  gsize picked_length;
  const gsize all = length;
  *completed = false;
  for (;;) {
    const gboolean was_complete = self->data_complete;
    const gsize n =
        tarvel_webp_file_next(&self->file, bytes, length, &piece, &picked, &picked_length);
    self->data_complete = self->file.image_complete;
    switch (piece) {
      case TARVEL_WEBP_PIECE_DAMAGED:
        fail(self, self->file.damage);
        return all;
      case TARVEL_WEBP_PIECE_END:
        self->walked = TRUE;
        // An animation's last frame has ended: the display learns that none follows.
        if (self->frames && self->file.framed && self->state == TARVEL_WEBP_CONTAINER &&
            !self->frame_open) {
          tarvel_image_close(self->image);
          finish(self);
        }
        return all;
      case TARVEL_WEBP_PIECE_FRAME:
        // A frame before the one being decoded has ended (only the first frame's
        // lossless data wait, for the input's end): the frames stop there.
        if (self->state != TARVEL_WEBP_CONTAINER) {
          self->walked = TRUE;
          return all;
        }
        begin_frame(self);
        break;
      case TARVEL_WEBP_PIECE_IMAGE:
        if (!self->taking) break;  // a frame whose rows the display does not take, or past its end
        if (!append(self, picked, picked_length)) {
          image_failed(self, "out of memory");
          if (finished(self)) return all;
          break;
        }
        self->received += picked_length;
        tarvel_allowance_receive(&self->allowance, picked_length);
        if (self->state == TARVEL_WEBP_CONTAINER) self->state = TARVEL_WEBP_HEADER;
        break;
      case TARVEL_WEBP_PIECE_EXIF:
        keep_exif(self, picked, picked_length);
        break;
      case TARVEL_WEBP_PIECE_EXIF_END:
        read_exif(self);
        break;
      case TARVEL_WEBP_PIECE_PROFILE:
        keep_profile(self, picked, picked_length);
        break;
      case TARVEL_WEBP_PIECE_SKIPPED:
        break;
    }
    bytes += n;
    length -= n;
    if (self->data_complete && !was_complete) {
      *completed = true;
      return all - length;
    }
    // Once the bytes are all taken, a last look with none sees where they ended:
    // the image data, or the walk, may have ended with them.
    if (length == 0 && n == 0 && piece != TARVEL_WEBP_PIECE_EXIF_END) return all;
  }
}

// ---- Rows ----

// Gives back the pages of the output that hold only rows already drawn: the library
// never goes back to them.
void give_back(TarvelWebp* self) {
  static const gsize page = gsize(sysconf(_SC_PAGESIZE));
  const gsize drawn = gsize(self->rows) * self->stride / page * page;
  if (drawn < self->released + kReleaseStep) return;
  madvise(self->output + self->released, drawn - self->released, MADV_DONTNEED);
  self->released = drawn;
}

// Draws the rows the library has finished since the last step.
void draw_rows(TarvelWebp* self) {
  int last_y = 0;
  if (WebPIDecGetRGB(self->decoder, &last_y, nullptr, nullptr, nullptr) == nullptr) return;
  last_y = MIN(last_y, self->out_height);
  const gsize frame_row = gsize(self->out_width) * 4;
  // The first frame's rows are rows of the picture; a later frame's, rows of the frame.
  const int top = self->frame_number > 1 ? 0 : self->frame_y;
  for (; self->rows < last_y; self->rows++) {
    const guchar* row = self->output + gsize(self->rows) * self->stride;
    if (self->canvas_row != nullptr) {
      std::memcpy(self->canvas_row + gsize(self->frame_x) * 4, row, frame_row);
      row = self->canvas_row;
    }
    tarvel_image_write(self->image, row, 0, top + self->rows, 1);
  }
  give_back(self);
}

// ---- Starting the library ----

bool has_alpha(const TarvelWebp* self, const WebPBitstreamFeatures& features) {
  // An animation's canvas is transparent around and under its frames. Lossless
  // pixels carry their own alpha, whatever the header's hint says (palette indices
  // beyond the palette, for one, are transparent black).
  return features.has_alpha || features.format == 2 || self->file.framed ||
         (self->file.extended && (self->file.flags & TARVEL_WEBP_FLAG_ALPHA) != 0);
}

// The step for lossless data: the bytes of kLosslessStepRows rows, judged by the
// chunk's declared length.
gsize lossless_step(const TarvelWebp* self) {
  guint64 declared = self->received;
  if (self->length >= 8 && std::memcmp(self->data, "VP8L", 4) == 0)
    declared = guint64(self->data[4]) | guint64(self->data[5]) << 8 | guint64(self->data[6]) << 16 |
               guint64(self->data[7]) << 24;
  const guint64 step = declared * kLosslessStepRows / guint64(MAX(self->frame_height, 1));
  return gsize(CLAMP(step, guint64(kLosslessStepMin), guint64(kLosslessStepMax)));
}

// Whether the data are coded losslessly: the lossless format, or alpha compressed
// with it (the low bits of the alpha chunk's first byte say 1).
bool lossless_data(const TarvelWebp* self, const WebPBitstreamFeatures& features) {
  if (features.format == 2) return true;
  return self->length > 8 && std::memcmp(self->data, "ALPH", 4) == 0 && (self->data[8] & 3) == 1;
}

// Whether the library may decode the data received so far (see the allowance above).
bool affordable(const TarvelWebp* self) {
  const guint64 area = guint64(self->frame_width) * guint64(self->frame_height);
  return !self->lossless || self->paid || tarvel_allowance_covers(&self->allowance, area);
}

// A lossless frame about to be decoded spends its area, once.
void pay(TarvelWebp* self) {
  if (!self->lossless || self->paid) return;
  tarvel_allowance_spend(&self->allowance,
                         guint64(self->frame_width) * guint64(self->frame_height));
  self->paid = TRUE;
}

// The first frame, or a still picture: announced, and begun as a frame for a display
// that takes an animation's frames. A first frame that leaves part of the canvas
// uncovered has the rest transparent: the rows above and below it are drawn at once,
// as what they will stay. False when that fails.
bool announce(TarvelWebp* self) {
  // The display takes the orientation with the announcement. An animation's frames
  // are not turned (see the header).
  if (self->orientation > 1 && !self->file.framed)
    tarvel_image_set_orientation(self->image, self->orientation);
  report_colour(self);
  tarvel_image_initialize(self->image, self->width, self->height,
                          self->bytes_per_pixel == 4 ? TARVEL_IMAGE_RGBA : TARVEL_IMAGE_RGB);
  if (self->frames && self->file.framed) {
    const TarvelImageFrame info = frame_info(self);
    tarvel_image_frame_begin(self->image, &info);
    self->frame_open = TRUE;
  }
  if (self->width == self->out_width && self->height == self->out_height) return true;
  self->canvas_row = static_cast<guchar*>(g_try_malloc0(gsize(self->width) * 4));
  if (self->canvas_row == nullptr) {
    fail(self, "out of memory");
    return false;
  }
  // A first frame wholly off the canvas covers none of it: every row is transparent.
  if (self->out_width == 0 || self->out_height == 0) {
    tarvel_image_write(self->image, self->canvas_row, 0, 0, self->height);
    return true;
  }
  const int top = MIN(self->frame_y, self->height);
  const int below = top + self->out_height;
  if (top > 0) tarvel_image_write(self->image, self->canvas_row, 0, 0, top);
  if (below < self->height)
    tarvel_image_write(self->image, self->canvas_row, 0, below, self->height - below);
  return true;
}

// The picture's size and kind are known: checks them against the container,
// announces the picture (the first frame) and starts the library.
void start(TarvelWebp* self, const WebPBitstreamFeatures& features) {
  const TarvelWebpFile& file = self->file;
  self->frame_width = features.width;
  self->frame_height = features.height;
  if (file.framed) {
    if (features.width != file.frame_width || features.height != file.frame_height)
      return image_failed(self, "an animation frame whose image is not the frame's size");
    self->width = file.canvas_width;
    self->height = file.canvas_height;
    self->frame_x = file.frame_x;
    self->frame_y = file.frame_y;
  } else {
    if (file.extended &&
        (features.width != file.canvas_width || features.height != file.canvas_height))
      return fail(self, "an image that is not its canvas's size");
    self->width = features.width;
    self->height = features.height;
  }
  // What falls on the canvas; a frame reaching past it is cropped by the library.
  self->out_width = CLAMP(self->width - self->frame_x, 0, self->frame_width);
  self->out_height = CLAMP(self->height - self->frame_y, 0, self->frame_height);
  // A later frame is always RGBA: the display took the first one's pixel type.
  self->bytes_per_pixel = self->frame_number > 1 || has_alpha(self, features) ? 4 : 3;
  self->lossless = lossless_data(self, features);
  self->step = features.format == 2 ? lossless_step(self) : kLossyStep;
  self->stride = gsize(self->out_width) * gsize(self->bytes_per_pixel);
  self->output_size = self->stride * gsize(self->out_height);
  if (self->frame_number <= 1 && !announce(self)) return;
  self->state = TARVEL_WEBP_ROWS;
  if (self->output_size == 0) {
    // Nothing of the frame falls on the canvas: its data are passed over, and a frame
    // ends with them.
    if (!self->frame_open) return finish(self);
    g_free(self->data);
    self->data = nullptr;
    self->length = self->capacity = 0;
    self->state = TARVEL_WEBP_CONTAINER;
    self->taking = FALSE;
    return;
  }

  // Address space only, until rows are decoded into it.
  void* output = mmap(nullptr, self->output_size, PROT_READ | PROT_WRITE,
                      MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (output == MAP_FAILED) return image_failed(self, "out of memory");
  self->output = static_cast<guchar*>(output);

  WebPDecoderConfig* config = &self->config;
  if (!WebPInitDecoderConfig(config)) return fail(self, "the library's version does not fit");
  config->options.use_threads = 0;  // the end-of-input fork needs a single thread
  if (self->out_width != self->frame_width || self->out_height != self->frame_height) {
    // Frames start at even offsets within the canvas, so the part kept is the frame's
    // top left: no offset to round.
    config->options.use_cropping = 1;
    config->options.crop_left = config->options.crop_top = 0;
    config->options.crop_width = self->out_width;
    config->options.crop_height = self->out_height;
  }
  config->output.colorspace = self->bytes_per_pixel == 4 ? MODE_RGBA : MODE_RGB;
  config->output.is_external_memory = 1;
  config->output.u.RGBA.rgba = self->output;
  config->output.u.RGBA.stride = int(self->stride);
  config->output.u.RGBA.size = self->output_size;
  self->decoder = WebPIDecode(nullptr, 0, config);
  if (self->decoder == nullptr) image_failed(self, "out of memory");
}

// ---- Where the data stay ----

// The boolean entropy decoder of lossy data, enough to read the frame header's
// first fields: bits at probability 128 and literals made of them.
struct BoolReader {
  const guchar* next;
  const guchar* end;
  guint32 value;
  guint32 range = 255;
  int bit_count = 0;
  bool ran_out = false;

  BoolReader(const guchar* data, gsize length) : next(data), end(data + length) {
    value = byte() << 8;
    value |= byte();
  }
  guint32 byte() {
    if (next < end) return *next++;
    ran_out = true;
    return 0;
  }
  guint32 bit() {
    const guint32 split = 1 + (((range - 1) * 128) >> 8);
    const guint32 big_split = split << 8;
    guint32 b = 0;
    if (value >= big_split) {
      b = 1;
      range -= split;
      value -= big_split;
    } else {
      range = split;
    }
    while (range < 128) {
      value <<= 1;
      range <<= 1;
      if (++bit_count == 8) {
        bit_count = 0;
        value |= byte();
      }
    }
    return b;
  }
  guint32 literal(int bits) {
    guint32 v = 0;
    while (bits-- > 0) v = v << 1 | bit();
    return v;
  }
  // An optional field: a flag, and when it is set, a value of `bits` and its sign.
  void optional(int bits, bool sign) {
    if (bit()) literal(bits + (sign ? 1 : 0));
  }
};

// The number of token partitions of lossy data (payload of the VP8 chunk), read from
// the frame header before them; 0 while that header is not all there.
int token_partitions(const guchar* vp8, gsize length) {
  constexpr gsize kFrameTagSize = 10;  // tag, start code, width, height
  if (length <= kFrameTagSize) return 0;
  BoolReader r(vp8 + kFrameTagSize, length - kFrameTagSize);
  r.literal(2);   // colour space, clamping
  if (r.bit()) {  // segmentation
    const bool update_map = r.bit();
    if (r.bit()) {  // segment data
      r.bit();
      for (int i = 0; i < 4; ++i) r.optional(7, true);  // quantizer
      for (int i = 0; i < 4; ++i) r.optional(6, true);  // filter strength
    }
    if (update_map)
      for (int i = 0; i < 3; ++i) r.optional(8, false);  // segment probabilities
  }
  r.literal(1 + 6 + 3);    // filter type, level, sharpness
  if (r.bit() && r.bit())  // filter deltas, updated
    for (int i = 0; i < 8; ++i) r.optional(6, true);
  const int partitions = 1 << r.literal(2);
  return r.ran_out ? 0 : partitions;
}

// Whether the library keeps all the image data until the end: lossless data, alpha
// data (kept until the last alpha row), lossy data in several token partitions. It
// then reads them in place, from the decoder's buffer. Otherwise it keeps only what
// it has not decoded yet, and the data are appended to its buffer step by step.
// -1 while that is not known yet; it is known once the frame header is there.
int keeps_all_data(const TarvelWebp* self) {
  constexpr gsize kChunkHeaderSize = 8;
  if (self->lossless || std::memcmp(self->data, "VP8 ", 4) != 0) return 1;
  const int partitions =
      token_partitions(self->data + kChunkHeaderSize, self->length - kChunkHeaderSize);
  if (partitions == 0) return self->data_complete || self->closing ? 1 : -1;
  return partitions > 1;
}

// ---- Decoding ----

void schedule_pause(TarvelWebp* self);

// One step: learns the picture's size once the data tell it, then hands the library
// everything gathered, a step at a time, and draws the rows it has finished. While
// the input streams (may_hold), lossless data are handed over in larger steps. The
// image data of a picture whose Exif block is awaited stay where they are until it
// has come or the input has ended.
void decode(TarvelWebp* self, bool may_hold) {
  if (self->file.exif_awaited && !self->closing) return;
  if (self->state == TARVEL_WEBP_HEADER) {
    WebPBitstreamFeatures features;
    const VP8StatusCode status = WebPGetFeatures(self->data, self->length, &features);
    if (status == VP8_STATUS_NOT_ENOUGH_DATA) {
      if (self->data_complete) image_failed(self, status_text(status));
      return;
    }
    if (status != VP8_STATUS_OK) return image_failed(self, status_text(status));
    start(self, features);
  }
  if (self->state != TARVEL_WEBP_ROWS || self->received == self->given) return;
  if (!affordable(self)) {
    // A later frame's data that cannot describe it end it undrawn; the first frame's
    // wait for the input's end, which says so.
    if (self->data_complete && self->frame_number > 1) image_failed(self, "too little data");
    return;
  }
  if (may_hold && !self->data_complete && self->received - self->given < self->step) {
    schedule_pause(self);
    return;
  }
  if (self->given == 0) {
    const int kept = keeps_all_data(self);
    if (kept < 0) return;  // the frame header is not all there yet
    self->in_place = kept;
  }
  pay(self);
  do {
    VP8StatusCode status;
    if (self->in_place) {
      self->given = MIN(self->received, self->given + self->step);
      status = WebPIUpdate(self->decoder, self->data, self->given);
    } else {
      // data hold the bytes from received - length on. A step at a time, so that a
      // picture decoded from data held back is drawn, and its output pages given
      // back, as it goes rather than made whole first.
      const gsize start = self->given - (self->received - self->length);
      const gsize n = MIN(self->received - self->given, self->step);
      status = WebPIAppend(self->decoder, self->data + start, n);
      self->given += n;
      if (self->given == self->received) self->length = 0;
    }
    draw_rows(self);
    if (status == VP8_STATUS_OK) return picture_done(self);
    if (status != VP8_STATUS_SUSPENDED) return image_failed(self, status_text(status));
  } while (self->given < self->received);
  // All the image data are there and the library still wants more.
  if (self->data_complete) image_failed(self, status_text(VP8_STATUS_NOT_ENOUGH_DATA));
}

// Runs once the main loop has nothing else to do, which in the viewer means that the
// input has paused: what is held goes to the library.
gboolean on_pause(gpointer data) noexcept {
  auto* self = static_cast<TarvelWebp*>(data);
  self->pause_idle = 0;
  if (!finished(self) && self->state != TARVEL_WEBP_CONTAINER) decode(self, false);
  return G_SOURCE_REMOVE;
}

// After a piece of the container: the frame's data go to the library, and a frame
// whose data are passed over ends with them.
void settle(TarvelWebp* self) {
  if (self->state != TARVEL_WEBP_CONTAINER) decode(self, true);
  if (!finished(self) && self->frame_open && !self->taking && self->data_complete) end_frame(self);
}

// Walks and decodes bytes until they are all taken, the decoder has finished, or the
// display has asked to stop after a frame. Returns how many were taken.
gsize run(TarvelWebp* self, const guchar* bytes, gsize length) {
  self->hold = FALSE;
  gsize used = 0;
  for (;;) {
    bool completed = false;
    // Once the walk has ended, the rest of the file is of no interest.
    used += self->walked ? length - used : take(self, bytes + used, length - used, &completed);
    if (finished(self)) return length;
    settle(self);
    if (finished(self)) return length;
    if (self->hold) return used;
    if (!completed) return used;
  }
}

// Bytes the display did not want yet, kept for the next write.
void keep(TarvelWebp* self, const guchar* bytes, gsize length) {
  if (length == 0 || finished(self)) return;
  self->held = static_cast<guchar*>(g_try_malloc(length));
  if (self->held == nullptr) return fail(self, "out of memory");
  std::memcpy(self->held, bytes, length);
  self->held_length = length;
}

void schedule_pause(TarvelWebp* self) {
  if (self->pause_idle == 0) self->pause_idle = g_idle_add(on_pause, self);
}

}  // namespace

// ---- Type ----

G_DEFINE_TYPE(TarvelWebp, tarvel_webp, TARVEL_TYPE_BYTESINK)

static void tarvel_webp_class_init(TarvelWebpClass* klass) {
  G_OBJECT_CLASS(klass)->finalize = tarvel_webp_destroy;
  klass->write = tarvel_webp_write;
  klass->close = tarvel_webp_close;
}

static void tarvel_webp_init(TarvelWebp* self) {
  self->state = TARVEL_WEBP_CONTAINER;
  self->taking = TRUE;  // the first picture's image data
  tarvel_webp_file_init(&self->file);
}

TarvelByteSink* tarvel_webp_new(TarvelImage* image) {
  auto* self = static_cast<TarvelWebp*>(g_object_new(TARVEL_TYPE_WEBP, nullptr));
  self->sink.reserved = nullptr;
  self->image = image;
  self->frames = image != nullptr && tarvel_image_takes_frames(image);
  self->file.all_frames = self->frames;
  return TARVEL_BYTESINK(self);
}

void tarvel_webp_write(TarvelByteSink* sink, const guchar* bytes, gint length, gpointer) noexcept {
  TarvelWebp* self = TARVEL_WEBP(sink);
  // Finished, failed or closed: whatever comes now is dropped.
  if (finished(self) || self->closing) return;
  const gsize count = length > 0 ? gsize(length) : 0;
  if (self->held_length == 0) {
    if (count == 0) return;
    const gsize used = run(self, bytes, count);
    return keep(self, bytes + used, count - used);
  }
  // Bytes kept after a frame go first, the new ones after them. The decoder no longer
  // holds them while it runs: a failure on the way lets go of what it holds.
  const gsize total = self->held_length + count;
  tarvel::GMemory<guchar> all(static_cast<guchar*>(g_try_realloc(self->held, total)));
  if (all == nullptr) return fail(self, "out of memory");
  self->held = nullptr;
  self->held_length = 0;
  if (count > 0) std::memcpy(all.get() + total - count, bytes, count);
  const gsize used = run(self, all.get(), total);
  keep(self, all.get() + used, total - used);
}

void tarvel_webp_close(TarvelByteSink* sink, gpointer) noexcept {
  TarvelWebp* self = TARVEL_WEBP(sink);
  if (finished(self) || self->closing) return;
  cancel_pause(self);
  self->closing = TRUE;
  // Data held back for an Exif block that did not come are decoded now, unturned.
  if (self->state != TARVEL_WEBP_CONTAINER) decode(self, false);
  if (self->state == TARVEL_WEBP_ROWS && !affordable(self))
    g_warning(
        "WebP picture of %d x %d pixels not decoded: %zu bytes of lossless data cannot "
        "describe it",
        self->frame_width, self->frame_height, self->received);
  // A stream cut short shows what arrived, and no more will come. Bytes kept after a
  // frame the display asked to stop after stay undecoded: it wanted no more.
  if (!finished(self)) finish(self);
}

void tarvel_webp_destroy(GObject* object) noexcept {
  // clang-format off
  TARVEL_RETURN_IF_FAIL(object != NULL);
  TARVEL_RETURN_IF_FAIL(TARVEL_IS_WEBP (object));
  // clang-format on
  release(TARVEL_WEBP(object));
  G_OBJECT_CLASS(tarvel_webp_parent_class)->finalize(object);
}
