#include "tarveljpeg.h"

#include <cstring>

#include <jerror.h>

#include "tarvelcolour.h"
#include "tarvelexif.h"
#include "tarveljpegicc.h"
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

// What the library reads once the input has ended: the end-of-image marker, as often
// as it asks. Data cut short then ends the way a damaged stream's does, and the
// library finishes with what it has instead of waiting.
const JOCTET kEndOfImage[2] = {0xFF, JPEG_EOI};

// Hands the input to the library as one block, unless it is all to be skipped.
bool give(TarvelJpeg* self) {
  if (self->input_length <= self->skip) return false;
  struct jpeg_source_mgr* src = self->decompressor.src;
  src->next_input_byte = self->input + self->skip;
  src->bytes_in_buffer = size_t(self->input_length - self->skip);
  self->skip = 0;
  self->input += self->input_length;
  self->input_length = 0;
  return true;
}

// The library gets all available input as one block at the start of a call (or at
// its first request); its next request suspends it and takes back what it has not
// consumed, which starts at its resumption point.
boolean fill_input_buffer(j_decompress_ptr d) noexcept {
  TarvelJpeg* self = decoder_of(d);
  if (give(self)) return TRUE;
  if (self->closing) {
    // The library has used everything it was given; nothing else will come.
    self->skip = 0;
    self->input_length = 0;
    d->src->next_input_byte = kEndOfImage;
    d->src->bytes_in_buffer = sizeof kEndOfImage;
    self->end_supplied = TRUE;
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

// At most this many APP1 segments are kept while the header is read. Every kept
// segment costs memory, however short (a header of tiny segments would cost many
// times its size), and the Exif block comes first where there is one.
constexpr int kMostKeptApp1 = 8;

// The library has just kept an APP1 segment: once it holds an Exif block, or as
// many as are kept at most, later ones are skipped.
void limit_kept_segments(j_decompress_ptr d) {
  int kept = 0;
  for (jpeg_saved_marker_ptr m = d->marker_list; m != nullptr; m = m->next) {
    if (m->marker != JPEG_APP0 + 1) continue;
    if (tarvel_exif_has_header(m->data, m->data_length) || ++kept >= kMostKeptApp1) {
      jpeg_save_markers(d, JPEG_APP0 + 1, 0);
      return;
    }
  }
}

// Warnings go through the standard manager (which prints the first one), except
// those that come once the end-of-image marker was supplied at close: a stream that
// just stopped is no news.
void emit_message(j_common_ptr cinfo, int level) noexcept {
  auto* self = static_cast<TarvelJpeg*>(cinfo->client_data);
  // The library traces each segment it has passed, kept ones included.
  if (level == 1 && cinfo->err->msg_code == JTRC_MISC_MARKER &&
      cinfo->err->msg_parm.i[0] == JPEG_APP0 + 1)
    limit_kept_segments(&self->decompressor);
  // The entropy decoder needed bits past a marker: the data of this scan have run
  // out (the marker only read ahead is no sign of that, the warning is).
  if (level < 0 && cinfo->err->msg_code == JWRN_HIT_MARKER) self->ran_out = TRUE;
  if (level < 0 && self->end_supplied) {
    cinfo->err->num_warnings++;
    return;
  }
  self->library_message(cinfo, level);
}

// ---- Our own warnings ----

// Given through the standard manager like the library's, so that a stream gets one
// warning at most, whoever gives it; each is given once. Once the input has ended
// they are counted without a word, as the library's are (emit_message).
enum : int {
  kMsgDataEnded = 1000,
  kMsgUnpaid,
  kMsgMemory,
  kMsgScans,
};
const char* const kMessages[] = {
    "Picture data end at row %d of %d",
    "Picture shown as far as %d scans and %d rows of %d go: the data received describe no more",
    "Picture shown as far as %d scans and %d rows of %d go: its coefficients would take more "
    "memory than its data can fill",
    "Picture shown as its first %d scans make it: the stream has more than any picture needs",
    nullptr,
};

void cut_short(TarvelJpeg* self, int code, int a, int b, int c = 0) {
  if (self->cut) return;
  self->cut = TRUE;
  struct jpeg_error_mgr* err = &self->error;
  if (self->end_supplied) {
    err->num_warnings++;
    return;
  }
  err->msg_code = code;
  err->msg_parm.i[0] = a;
  err->msg_parm.i[1] = b;
  err->msg_parm.i[2] = c;
  self->library_message(reinterpret_cast<j_common_ptr>(&self->decompressor), -1);
}

void create_step(TarvelJpeg* self) {
  jpeg_create_decompress(&self->decompressor);
  // APP1 segments are kept while the header is read: one may be the Exif block.
  jpeg_save_markers(&self->decompressor, JPEG_APP0 + 1, 0xFFFF);
  // APP2 segments too: they may carry the parts of a colour profile.
  jpeg_save_markers(&self->decompressor, JPEG_APP0 + 2, 0xFFFF);
}

// The first Exif block's orientation goes to the image before its size; APP1
// segments after the header are skipped again rather than kept.
void report_orientation(TarvelJpeg* self) {
  j_decompress_ptr d = &self->decompressor;
  for (jpeg_saved_marker_ptr m = d->marker_list; m != nullptr; m = m->next) {
    if (m->marker != JPEG_APP0 + 1 || !tarvel_exif_has_header(m->data, m->data_length)) continue;
    const int orientation = tarvel_exif_orientation(m->data, m->data_length);
    if (orientation > 1) tarvel_image_set_orientation(self->image, orientation);
    break;
  }
  jpeg_save_markers(d, JPEG_APP0 + 1, 0);
}

// Chooses the output before decompression starts: four components come out as
// CMYK (the library converts YCCK), shown in RGB; a multi-scan stream is decoded in
// buffered-image mode, so that the scans absorbed so far can be shown.
void configure(TarvelJpeg* self) {
  j_decompress_ptr d = &self->decompressor;
  if (d->num_components == 4 &&
      (d->jpeg_color_space == JCS_CMYK || d->jpeg_color_space == JCS_YCCK)) {
    d->out_color_space = JCS_CMYK;
    self->cmyk = TRUE;
    // Adobe's applications store CMYK inverted and say so with their marker; the
    // others store it plainly.
    self->cmyk_inverted = d->saw_Adobe_marker;
  }
  d->buffered_image = jpeg_has_multiple_scans(d);
}

// The colour profile the APP2 segments of the header carry goes to the image before
// its size; later ones are skipped. Whether the display takes it decides whether CMYK
// rows go to it as they are.
void report_colour(TarvelJpeg* self) {
  j_decompress_ptr d = &self->decompressor;
  // Plain arrays: this runs under the error guard (see guarded). A profile has 255
  // parts at most; one more makes the parts inconsistent, whatever follows.
  constexpr int kMostParts = 256;
  const guchar* parts[kMostParts];
  gsize sizes[kMostParts];
  int n = 0;
  for (jpeg_saved_marker_ptr m = d->marker_list; m != nullptr && n < kMostParts; m = m->next) {
    if (m->marker != JPEG_APP0 + 2 || !tarvel_jpeg_icc_is_part(m->data, m->data_length)) continue;
    parts[n] = m->data;
    sizes[n++] = m->data_length;
  }
  guchar* profile = nullptr;
  gsize size = 0;
  const TarvelJpegIcc found = tarvel_jpeg_icc_join(parts, sizes, n, &profile, &size);
  jpeg_save_markers(d, JPEG_APP0 + 2, 0);
  if (found == TARVEL_JPEG_ICC_DAMAGED) {
    tarvel_colour_warn("its parts do not make a whole");
    return;
  }
  if (found != TARVEL_JPEG_ICC_PROFILE) return;
  TarvelImageColour colour = {};
  colour.colours = d->num_components;
  colour.icc = profile;
  colour.icc_size = size;
  self->cmyk_profiled = tarvel_image_set_colour(self->image, &colour) && self->cmyk;
  g_free(profile);
}

void announce(TarvelJpeg* self) {
  j_decompress_ptr d = &self->decompressor;
  TarvelImageType type = TARVEL_IMAGE_GRAY;
  report_colour(self);
  if (self->cmyk_profiled) {
    type = TARVEL_IMAGE_CMYK;
  } else if (d->num_components == 3 || self->cmyk) {
    type = TARVEL_IMAGE_RGB;
  } else if (d->num_components != 1) {
    g_print("jpeg: can't handle %d component images\n", d->num_components);
  }
  report_orientation(self);
  tarvel_image_initialize(self->image, int(d->image_width), int(d->image_height), type);
}

// Hands the row just read to the image. CMYK goes as amounts of ink to a display that
// converts it through its profile, else in RGB by the naive formula.
void write_row(TarvelJpeg* self, guint32 y) {
  const guchar* row = self->row_buffer;
  const JDIMENSION width = self->decompressor.output_width;
  if (self->cmyk_profiled && self->cmyk_inverted) {
    for (gsize i = 0; i < gsize(width) * 4; ++i) self->rgb_buffer[i] = guchar(255 - row[i]);
    row = self->rgb_buffer;
  } else if (self->cmyk && !self->cmyk_profiled) {
    tarvel_image_cmyk_to_rgb(self->row_buffer, self->rgb_buffer, int(width), self->cmyk_inverted);
    row = self->rgb_buffer;
  }
  tarvel_image_write(self->image, row, 0, int(y), 1);
}

// Output rows per iMCU row, the unit in which the library decodes.
guint32 rows_per_imcu(j_decompress_ptr d) {
  return guint32(d->max_v_samp_factor) * guint32(d->min_DCT_scaled_size);
}

// Whether the restart interval after the marker the data ran out at is empty too:
// the bytes after that marker are another marker (0xFF fill bytes may come first),
// or there are none and none will come. While they have not arrived, more data may
// follow: the allowance bounds what that costs.
bool next_interval_empty(const TarvelJpeg* self) {
  const struct jpeg_source_mgr* src = self->decompressor.src;
  const gint64 held = gint64(src->bytes_in_buffer);
  bool fill = false;
  for (gint64 i = 0;; ++i) {
    const gint64 j = i - held + self->skip;  // in the input not handed over yet
    if (i >= held && j >= self->input_length) return self->closing;
    const guchar b = i < held ? src->next_input_byte[i] : self->input[j];
    if (b == 0xFF) {
      fill = true;
    } else {
      return fill && b != 0x00;  // 0xFF 0x00 is a data byte
    }
  }
}

// True when the data of the current scan have run out at a marker that ends them
// before the scan's end: the library would fill the rest of the scan with nothing
// (a truncated stream ends this way at close, and so does one that declares more
// than it holds). Huffman-coded data have run out when the library warns (a marker
// only read ahead is no sign of it); arithmetic-coded data when it has met a marker
// at all, as it then decodes zeros without a word. A restart marker ends the data
// when the interval after it is empty as well (damaged data recover at the next
// interval). With restart intervals, stray marker codes below the frame markers are
// skipped up to the next interval, so only a real marker ends the data then.
bool data_ended(const TarvelJpeg* self) {
  const int m = self->decompressor.unread_marker;
  if (m == 0 || !(self->ran_out || self->decompressor.arith_code)) return false;
  if (m >= JPEG_RST0 && m <= JPEG_RST0 + 7) return next_interval_empty(self);
  return self->decompressor.restart_interval == 0 || m >= 0xC0;
}

// Output rows up to the iMCU row the scan being absorbed has reached.
guint32 rows_reached(j_decompress_ptr d) {
  const guint64 reached = guint64(d->input_iMCU_row) * rows_per_imcu(d);
  return guint32(MIN(reached, guint64(d->output_height)));
}

// Where the data of a scan have ended, rows beyond the iMCU row they reached hold
// nothing but what the library makes up: they are not asked for. The row being
// written when it happened counts as reached. A stream that merely stopped (the
// end of the input) is no news; one whose own data end early is said once.
void limit_rows(TarvelJpeg* self, guint32 written) {
  j_decompress_ptr d = &self->decompressor;
  const guint32 rows = MIN(self->data_rows, MAX(rows_reached(d), written));
  if (rows < self->data_rows) cut_short(self, kMsgDataEnded, int(rows), int(d->output_height));
  self->data_rows = rows;
}

// ---- What the data pay for ----

// Huffman-coded data spend at least two bits on each 8 x 8 block of a single-scan
// stream (its DC code and its end of block), and at least one on each block of a
// progressive one's first DC scan, which a sound stream sends before the block's
// other scans: no sound stream describes more than 8 blocks per byte. Twice that is
// allowed, with a floor for arithmetic coding, which has no such bound (a flat
// picture codes in next to nothing). Rows past the allowance are not decoded,
// coefficients past it not kept, and passes past it not drawn, down to the first
// iMCU row (however wide, a sound stream holds its data): a few hundred bytes
// declaring 65500 x 65500 cost what a small picture costs.
constexpr guint64 kBlocksPerByte = 16;
constexpr guint64 kFloorBlocks = 4096;  // 512 x 512 gray; 512 KiB of coefficients

guint64 allowance(const TarvelJpeg* self) {
  return tarvel_jpeg_allowance(self->received);
}

// Blocks of all components in one iMCU row of the picture.
guint64 blocks_per_imcu_row(j_decompress_ptr d) {
  guint64 blocks = 0;
  for (int i = 0; i < d->num_components; ++i)
    blocks += guint64(d->comp_info[i].width_in_blocks) * guint64(d->comp_info[i].v_samp_factor);
  return MAX(blocks, guint64(1));
}

// Rows of a single-scan stream that the data received pay for: whole iMCU rows.
guint32 paid_rows(const TarvelJpeg* self) {
  j_decompress_ptr d = const_cast<j_decompress_ptr>(&self->decompressor);
  const guint64 imcu_rows = allowance(self) / blocks_per_imcu_row(d);
  return guint32(MIN(imcu_rows * rows_per_imcu(d), guint64(d->output_height)));
}

// Blocks a pass over the rows to be shown goes through.
guint64 pass_blocks(const TarvelJpeg* self) {
  j_decompress_ptr d = const_cast<j_decompress_ptr>(&self->decompressor);
  const guint64 per = rows_per_imcu(d);
  return blocks_per_imcu_row(d) * ((guint64(self->data_rows) + per - 1) / per);
}

// The coefficients of a multi-scan stream that may be kept: what the data received
// can fill, and never more than a picture may take.
guint64 coefficient_limit(const TarvelJpeg* self) {
  return MIN(allowance(self) * sizeof(JBLOCK), TARVEL_PICTURE_MAX_BYTES);
}

// What stops the next iMCU row of the scan being absorbed, if anything: the
// coefficient rows it writes cannot be kept, or the scan's data have ended and the
// walk over the rest of it, which the library makes whatever the data, is past
// what the data pay for (8000 empty scans of a 4000 x 8000 picture would cost
// seconds). Otherwise 0, and the row is counted.
int next_row_unpaid(TarvelJpeg* self) {
  const j_decompress_ptr d = &self->decompressor;
  guint64 cost = 0, blocks = 0;
  for (int i = 0; i < d->comps_in_scan; ++i) {
    const jpeg_component_info* c = d->cur_comp_info[i];
    const JDIMENSION v = JDIMENSION(c->v_samp_factor);
    cost += tarvel_jpeg_memory_cost(&self->memory, c->component_index, d->input_iMCU_row * v, v);
    blocks += guint64(c->width_in_blocks) * v;
  }
  if (self->memory.coefficient_bytes + cost > self->memory.limit) return kMsgMemory;
  if (self->scan_ended) {
    if (self->made_up_blocks + blocks > allowance(self)) return kMsgUnpaid;
    self->made_up_blocks += blocks;
  }
  return 0;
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

// Takes back what the library holds, at a point where it holds no partial unit (the
// start of entropy-coded data), so that it can be gathered on.
void take_back(TarvelJpeg* self) {
  struct jpeg_source_mgr* src = self->decompressor.src;
  if (src->bytes_in_buffer == 0) return;  // all of it is in the input still
  self->input = src->next_input_byte;
  self->input_length = gint32(src->bytes_in_buffer);
  src->bytes_in_buffer = 0;
}

void begin_holding(TarvelJpeg* self) {
  // The header is complete and the library is about to enter the first scan's
  // data: take back everything it holds.
  take_back(self);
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

// ---- One write's library work ----

// Row by row, for a single-scan stream. Rows the data received do not pay for wait
// for more data; at the end of the input they are left out.
void read_rows(TarvelJpeg* self) {
  j_decompress_ptr d = &self->decompressor;
  while (self->row < self->data_rows) {
    if (self->row >= paid_rows(self)) {
      if (!self->closing) {
        take_back(self);
        return;
      }
      cut_short(self, kMsgUnpaid, 1, int(self->row), int(d->output_height));
      break;
    }
    JSAMPROW rows[1] = {self->row_buffer};
    if (jpeg_read_scanlines(d, rows, 1) == 0) return;  // suspended
    write_row(self, self->row);
    self->row++;
    if (data_ended(self)) limit_rows(self, self->row);
  }
  // The stream is never finished: whatever follows the last row is dropped.
  jpeg_destroy_decompress(d);
  self->state = TARVEL_JPEG_DONE;
}

// One output pass over what the coefficient buffer holds. An intermediate pass
// names a scan before the one being absorbed, so that it never waits for input (a
// pass over the scan being absorbed would, for its block smoothing, want rows the
// input has not reached); the buffer holds what that scan has brought so far all
// the same. While only the first scan is complete, the pass names it and goes
// without smoothing, which asks for nothing beyond it. Such passes are drawn while
// the data received pay for them.
//
// Where absorbing stopped inside a later scan, the last pass names the scan before
// for the same reason: the library is not to absorb the rest of this one. Where it
// stopped inside the first, smoothing and upsampling make the library read a few
// rows past those shown: their coefficients are kept whatever the allowance.
void output_pass(TarvelJpeg* self, bool last) {
  j_decompress_ptr d = &self->decompressor;
  int scan = d->input_scan_number;
  bool smoothing = true;
  if (!last) {
    if (self->output_open) return;
    if (self->in_scan || scan > 1)
      scan--;
    else
      smoothing = false;
    if (scan < 1) return;  // the first scan is not complete yet
    // One the data do not pay for is not drawn; the next scan makes another due.
    const guint64 blocks = pass_blocks(self);
    if (self->pass_blocks + blocks > allowance(self)) {
      self->pass_due = FALSE;
      return;
    }
    self->pass_blocks += blocks;
  } else {
    if (self->stopped && self->in_scan && scan > 1) scan--;
    self->memory.limit = TARVEL_PICTURE_MAX_BYTES;
  }
  d->do_block_smoothing = smoothing ? TRUE : FALSE;
  jpeg_start_output(d, scan);
  JSAMPROW rows[1] = {self->row_buffer};
  while (d->output_scanline < self->data_rows) {
    const JDIMENSION y = d->output_scanline;
    if (jpeg_read_scanlines(d, rows, 1) != 1) break;
    write_row(self, y);
  }
  self->passes++;
  self->pass_due = FALSE;
  // After the last pass the decompressor goes; an intermediate one ends here, or,
  // when it named the scan last absorbed, once the next scan has begun.
  if (!last && !jpeg_finish_output(d)) self->output_open = TRUE;
}

// Absorbing stops before the end of the input at a limit: the picture is shown as
// the scans absorbed make it, as far as the first one reached.
void stop_absorbing(TarvelJpeg* self, int code) {
  j_decompress_ptr d = &self->decompressor;
  self->stopped = TRUE;
  if (d->input_scan_number == 1 && self->in_scan)
    self->data_rows = MIN(self->data_rows, rows_reached(d));
  const int scans = d->input_scan_number - (self->in_scan ? 1 : 0);
  if (code == kMsgScans)
    cut_short(self, code, scans, 0);
  else
    cut_short(self, code, MAX(scans, 1), int(self->data_rows), int(d->output_height));
}

// Progressive encoders make about ten scans (libjpeg's script 10, 6 for gray); the
// public test files have up to 12, and one made to test this limit 130: a scan per
// coefficient and component, the finest progression there is, which makes 64 per
// component. The limit allows that for four components. Each scan costs a walk over
// every block of its components whatever its data, so that 8000 empty scans of a
// 4000 x 8000 picture would cost seconds; the picture stays as the scans before
// make it, as TurboJPEG's scan limit and djpeg's -maxscans guard untrusted input.
// (They count scans in a progress monitor, called while the library absorbs a
// stream on its own; here every scan start passes through the loop below.)
static_assert(TARVEL_JPEG_MAX_SCANS >= 4 * 64, "a scan per coefficient of four components");

// Absorbs the scans of a multi-scan stream as far as the input goes. At the end of
// the image, or where the data of the first scan end early, the last pass shows
// everything and the decompressor goes. Rows that the data received do not pay for
// (next_row_unpaid) wait for more data; at the end of the input the picture is
// shown as far as the scans came.
void absorb_scans(TarvelJpeg* self) {
  j_decompress_ptr d = &self->decompressor;
  if (self->output_open) {
    if (!jpeg_finish_output(d)) return;
    self->output_open = FALSE;
    self->in_scan = !jpeg_input_complete(d);  // it stops right at the next scan's start
  }
  bool ended = jpeg_input_complete(d);
  while (!ended) {
    if (const int unpaid = self->in_scan ? next_row_unpaid(self) : 0) {
      if (!self->closing) {
        take_back(self);
        return;
      }
      stop_absorbing(self, unpaid);
      break;
    }
    switch (jpeg_consume_input(d)) {
      case JPEG_SUSPENDED:
        return;
      case JPEG_REACHED_SOS:
        self->in_scan = TRUE;
        self->scan_ended = FALSE;
        if (d->input_scan_number > TARVEL_JPEG_MAX_SCANS) {
          stop_absorbing(self, kMsgScans);
          ended = true;
        }
        break;
      case JPEG_SCAN_COMPLETED:
        self->in_scan = FALSE;
        // A scan whose data ended early adds little or nothing: it makes no pass due.
        if (!self->scan_ended) self->pass_due = TRUE;
        break;
      case JPEG_REACHED_EOI:
        ended = true;
        break;
      default:  // an iMCU row
        // Rows the first scan has not reached have no data of their own: they are
        // left out of the picture. Absorbing stops there when nothing can follow
        // (the end of the image); otherwise the rest of the first scan is filled
        // with nothing as far as the allowance goes, so that a damaged small stream
        // goes on and its later scans still refine the rows shown.
        if (self->in_scan && data_ended(self)) {
          self->scan_ended = TRUE;
          if (d->input_scan_number == 1) {
            limit_rows(self, 0);
            if (d->unread_marker == JPEG_EOI) ended = true;
          }
        }
        break;
    }
    // The library wrote past the limit all the same (the check above sees only the
    // scan's own rows): what it wrote there is lost, so the picture ends before.
    if (!ended && self->memory.short_of_memory) {
      stop_absorbing(self, kMsgMemory);
      break;
    }
  }
  output_pass(self, true);
  jpeg_destroy_decompress(d);
  self->state = TARVEL_JPEG_DONE;
}

// The library wants this much input at hand per call to stay on its fast path
// (512 bytes per block of an MCU), and more on top so that most of each call runs
// there; progressive decoding has no such path but fewer, larger calls all the
// same. An arithmetic-coded stream is whole by the time it is decoded.
gint32 hold_for(j_decompress_ptr d) {
  constexpr gint32 kMargin = 4096;
  if (d->arith_code) return 0;
  if (d->progressive_mode) return kMargin;
  return gint32(MIN(d->blocks_in_MCU, D_MAX_BLOCKS_IN_MCU)) * 512 + kMargin;
}

// Input the decoder has at hand: what the library holds and what it has not been given.
gint64 pending(const TarvelJpeg* self) {
  return gint64(self->decompressor.src->bytes_in_buffer) + self->input_length;
}

void decode_step(TarvelJpeg* self) {
  j_decompress_ptr d = &self->decompressor;

  if (self->state == TARVEL_JPEG_HEADER) {
    if (jpeg_read_header(d, TRUE) == JPEG_SUSPENDED) return;
    configure(self);
    announce(self);
    self->state = TARVEL_JPEG_STARTING;
    if (d->arith_code) begin_holding(self);
  }

  if (self->state == TARVEL_JPEG_STARTING) {
    if (self->holding) {
      if (!end_of_image_arrived(self) && !self->closing) return;
      self->holding = FALSE;  // the library now gets the whole stream as one block
    }
    if (!jpeg_start_decompress(d)) return;
    // One buffer for the whole image rather than one per write: it lives in the
    // library's image pool and so goes with the decompressor on every path.
    auto* pool = reinterpret_cast<j_common_ptr>(d);
    self->row_buffer = static_cast<JSAMPROW>((*d->mem->alloc_large)(
        pool, JPOOL_IMAGE, size_t(d->output_width) * size_t(d->output_components)));
    if (self->cmyk)
      self->rgb_buffer = static_cast<JSAMPROW>(
          (*d->mem->alloc_large)(pool, JPOOL_IMAGE, size_t(d->output_width) * 4));
    self->row = 0;
    self->data_rows = d->output_height;
    self->hold = hold_for(d);
    self->in_scan = TRUE;  // the header ends where the first scan's data begin
    self->state = d->buffered_image ? TARVEL_JPEG_SCANS : TARVEL_JPEG_ROWS;
    // The first scan's data, too, wait until enough of them are at hand.
    if (self->may_hold && pending(self) < self->hold) {
      take_back(self);
      self->held_back = TRUE;
      return;
    }
  }

  if (self->state == TARVEL_JPEG_ROWS)
    read_rows(self);
  else if (self->state == TARVEL_JPEG_SCANS)
    absorb_scans(self);
}

// A pass over the scans absorbed so far, when one has been absorbed since the last.
void pass_step(TarvelJpeg* self) {
  if (self->state == TARVEL_JPEG_SCANS && self->pass_due) output_pass(self, false);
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

bool finished(const TarvelJpeg* self) {
  return self->state == TARVEL_JPEG_DONE || self->state == TARVEL_JPEG_FAILED;
}

void cancel_pause(TarvelJpeg* self) {
  if (self->pause_idle != 0) g_source_remove(self->pause_idle);
  self->pause_idle = 0;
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
  cancel_pause(self);
}

void run(TarvelJpeg* self, bool may_hold);

// Runs once the main loop has nothing else to do, which in the viewer means that
// the input has paused: held input goes to the library, and a multi-scan stream
// gets a pass over the scans absorbed since the last one. A fast pipe never pauses
// and so costs no intermediate pass; a slow network shows every scan.
gboolean on_pause(gpointer data) noexcept {
  auto* self = static_cast<TarvelJpeg*>(data);
  self->pause_idle = 0;
  if (!finished(self) && self->backlog_length > 0 && gather(self, nullptr, 0)) run(self, false);
  self->memory.limit = coefficient_limit(self);
  if (!finished(self) && self->pass_due && !guarded(self, pass_step)) fail(self);
  return G_SOURCE_REMOVE;
}

void schedule_pause(TarvelJpeg* self) {
  if (self->pause_idle == 0) self->pause_idle = g_idle_add(on_pause, self);
}

// Hands the gathered input to the library, unless less is gathered than it should
// get at once and more may come; then keeps what is left for the next write.
void run(TarvelJpeg* self, bool may_hold) {
  const bool held = may_hold && self->hold > 0 && self->input_length < self->hold;
  self->may_hold = may_hold;
  self->held_back = FALSE;
  // The library sees what is there from its first step on: how much it holds
  // decides whether it takes its fast path, also for the first block of a call.
  if (!held && !self->holding && self->decompressor.src->bytes_in_buffer == 0) give(self);
  self->memory.limit = coefficient_limit(self);
  if (!held && !guarded(self, decode_step)) {
    fail(self);
    return;
  }
  if (finished(self)) self->input_length = 0;
  if (self->holding && self->input_length > kBacklogMax) {
    fail(self);
    return;
  }
  carry_over(self);
  if (self->backlog_length != self->input_length) {
    fail(self);  // could not be held
    return;
  }
  if (finished(self))
    cancel_pause(self);
  else if (held || self->held_back || self->pass_due)
    schedule_pause(self);
}

}  // namespace

// ---- Type ----

guint64 tarvel_jpeg_allowance(gint64 bytes) {
  return kFloorBlocks + kBlocksPerByte * guint64(MAX(bytes, gint64(0)));
}

G_DEFINE_TYPE(TarvelJpeg, tarvel_jpeg, TARVEL_TYPE_BYTESINK)

static void tarvel_jpeg_class_init(TarvelJpegClass* klass) {
  G_OBJECT_CLASS(klass)->finalize = tarvel_jpeg_destroy;
  klass->write = tarvel_jpeg_write;
  klass->close = tarvel_jpeg_close;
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
  self->library_message = self->error.emit_message;
  self->error.emit_message = emit_message;
  self->error.addon_message_table = kMessages;
  self->error.first_addon_message = kMsgDataEnded;
  self->error.last_addon_message = kMsgScans;
  d->client_data = self;
  if (!guarded(self, create_step)) {
    fail(self);
    return TARVEL_BYTESINK(self);
  }
  // The coefficients of a multi-scan stream, the memory a header alone would make
  // the library allocate, are kept row by row as scans write them, up to what the
  // data received can fill (coefficient_limit). The library's own arrays (its
  // two-pass colour quantiser's, never used here) get the cap of the picture.
  tarvel_jpeg_memory_install(d, &self->memory);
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
  // Finished, failed or closed: whatever comes now is dropped.
  if (finished(self) || self->closing) return;
  if (length < 0) length = 0;
  self->received += length;
  if (!gather(self, bytes, length)) {
    fail(self);
    return;
  }
  run(self, true);
}

void tarvel_jpeg_close(TarvelByteSink* sink, gpointer) noexcept {
  TarvelJpeg* self = TARVEL_JPEG(sink);
  if (finished(self) || self->closing) return;
  cancel_pause(self);
  self->closing = TRUE;
  // Before its header is complete a stream has nothing to show.
  if (self->state == TARVEL_JPEG_HEADER) return;
  if (!gather(self, nullptr, 0)) {
    fail(self);
    return;
  }
  run(self, false);
  // With the end supplied the library cannot wait for more; should it stop short
  // all the same, the decoder stops for good.
  if (!finished(self)) fail(self);
}

void tarvel_jpeg_destroy(GObject* object) noexcept {
  // clang-format off
  TARVEL_RETURN_IF_FAIL(object != NULL);
  TARVEL_RETURN_IF_FAIL(TARVEL_IS_JPEG (object));
  // clang-format on
  TarvelJpeg* self = TARVEL_JPEG(object);
  cancel_pause(self);
  // Once finished or failed, the decompressor is already gone.
  if (!finished(self)) jpeg_destroy_decompress(&self->decompressor);
  g_free(self->decompressor.src);
  self->decompressor.src = nullptr;
  g_free(self->backlog);
  self->backlog = nullptr;
  G_OBJECT_CLASS(tarvel_jpeg_parent_class)->finalize(object);
}
