/*
 * Builds JPEG streams with libjpeg's compressor, decodes them again with libjpeg as a reference,
 * and drives a decoder under test with chunked writes. make_jpeg fills a fixed sample grid and
 * passes it to make_jpeg_from, which compresses into a memory buffer through compress and copies
 * the bytes out. reference_decode sets up a zeroed RefRun with a one-block source and a silent,
 * jumping error handler, then calls ref_run. Its two callbacks collect the header and the rows
 * into a Reference. expected_calls turns that Reference into the calls a recording display should
 * see, and decode_calls returns what a fresh decoder actually recorded.
 */
#include "jpeg_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>

namespace {

// ---- Compressor ----

struct CompressError {
  // pub must stay first, because compress_error_exit casts the library's error pointer back to
  // CompressError.
  jpeg_error_mgr pub;
  jmp_buf escape;
};

// Prints the library's message, then jumps back to compress's setjmp so that compress returns
// false instead of the process exiting.
void compress_error_exit(j_common_ptr cinfo) noexcept {
  (*cinfo->err->output_message)(cinfo);
  longjmp(reinterpret_cast<CompressError*>(cinfo->err)->escape, 1);
}

uint8_t sample(const JpegSpec& s, int x, int y, int c) {
  // Smooth gradients with some pseudo-random texture.
  uint32_t h = uint32_t(x) * 73856093u ^ uint32_t(y) * 19349663u ^ uint32_t(c) * 83492791u;
  h = (h ^ (h >> 13)) * 0x5bd1e995u;
  // The top four bits of the mixed hash give noise from -8 to 7.
  const int noise = int(h >> 28) - 8;
  // For a width of 32, x = 31, y = 0 and c = 0, this gives (255 * 1 + 0) / 3 = 85.
  const int base = (x * 255 / std::max(1, s.width - 1) * (c + 1) +
                    y * 255 / std::max(1, s.height - 1) * (3 - c % 3)) /
                   3;
  // At the far corner, channel 2 reaches (255 * 3 + 255 * 1) / 3 = 340, and % 256 wraps that to
  // 84; the clamp keeps the added noise within 0..255.
  return uint8_t(std::clamp(base % 256 + noise, 0, 255));
}

// Everything between setjmp and a possible longjmp is plain C data.
bool compress(const JpegSpec& s, const std::vector<uint8_t>& pixels,
              const std::vector<uint8_t>& app, unsigned char** out, unsigned long* out_size) {
  jpeg_compress_struct cinfo;
  CompressError err;
  cinfo.err = jpeg_std_error(&err.pub);
  err.pub.error_exit = compress_error_exit;
  // A fatal library error returns here, so make_jpeg_from keeps no bytes.
  if (setjmp(err.escape)) {
    jpeg_destroy_compress(&cinfo);
    return false;
  }
  jpeg_create_compress(&cinfo);
  jpeg_mem_dest(&cinfo, out, out_size);
  cinfo.image_width = JDIMENSION(s.width);
  cinfo.image_height = JDIMENSION(s.height);
  cinfo.input_components = s.components;
  // Other component counts are passed as JCS_UNKNOWN.
  cinfo.in_color_space = s.components == 1   ? JCS_GRAYSCALE
                         : s.components == 3 ? JCS_RGB
                         : s.components == 4 ? JCS_CMYK
                                             : JCS_UNKNOWN;
  // jpeg_set_defaults picks the stored colour space from in_color_space, so it must follow that
  // assignment and precede every override below it.
  jpeg_set_defaults(&cinfo);
  jpeg_set_quality(&cinfo, s.quality, TRUE);
  if (s.components == 3) {
    // Sampling is set only on the first component, which makes a 2x2 default subsample the other
    // two by that much.
    cinfo.comp_info[0].h_samp_factor = s.h_sampling;
    cinfo.comp_info[0].v_samp_factor = s.v_sampling;
  }
  if (s.components == 4 && s.ycck) jpeg_set_colorspace(&cinfo, JCS_YCCK);
  if (s.components == 4) cinfo.write_Adobe_marker = s.adobe ? TRUE : FALSE;
  if (s.progressive) jpeg_simple_progression(&cinfo);
  cinfo.arith_code = s.arithmetic ? TRUE : FALSE;
  cinfo.optimize_coding = s.optimize ? TRUE : FALSE;
  cinfo.restart_interval = unsigned(s.restart_interval);
  jpeg_start_compress(&cinfo, TRUE);
  // libjpeg accepts markers only between jpeg_start_compress and the first scanline; APP0 + 1 is
  // APP1.
  if (!app.empty()) jpeg_write_marker(&cinfo, JPEG_APP0 + 1, app.data(), unsigned(app.size()));
  const size_t stride = size_t(s.width) * size_t(s.components);
  while (cinfo.next_scanline < cinfo.image_height) {
    // libjpeg's row type is non-const, but compression only reads the row.
    JSAMPROW row = const_cast<JSAMPROW>(pixels.data() + cinfo.next_scanline * stride);
    jpeg_write_scanlines(&cinfo, &row, 1);
  }
  jpeg_finish_compress(&cinfo);
  jpeg_destroy_compress(&cinfo);
  return true;
}

// ---- Reference decode ----

struct RefSource {
  jpeg_source_mgr pub;
  // Whether the single block holding all the data has been handed over.
  bool given;
  bool ended;  // after the data, the end-of-image marker, as a file that ends gives it
  const uint8_t* data;
  size_t size;
};

void ref_noop(j_decompress_ptr) noexcept {}

const JOCTET kRefEnd[2] = {0xFF, JPEG_EOI};

// The first call hands over the whole buffer. Any later call, or any call on empty data, returns
// FALSE, which libjpeg treats as suspension. When ended is set, such calls supply the two-byte
// end-of-image marker instead, again on every call.
boolean ref_fill(j_decompress_ptr d) noexcept {
  auto* src = reinterpret_cast<RefSource*>(d->src);
  if ((src->given || src->size == 0) && src->ended) {
    src->pub.next_input_byte = kRefEnd;
    src->pub.bytes_in_buffer = 2;
    return TRUE;
  }
  if (src->given || src->size == 0) return FALSE;  // the end suspends, as in the decoder
  src->given = true;
  src->pub.next_input_byte = src->data;
  src->pub.bytes_in_buffer = src->size;
  return TRUE;
}

// The data is one block, so a skip past its end only drops what remains in the buffer.
void ref_skip(j_decompress_ptr d, long n) noexcept {
  if (n <= 0) return;
  jpeg_source_mgr* src = d->src;
  const size_t k = std::min(src->bytes_in_buffer, size_t(n));
  src->next_input_byte += k;
  src->bytes_in_buffer -= k;
}

struct RefError {
  jpeg_error_mgr pub;
  jmp_buf escape;
  char message[JMSG_LENGTH_MAX];
};

// Formats the message into the buffer instead of printing it, then jumps back to ref_run.
void ref_error_exit(j_common_ptr cinfo) noexcept {
  auto* err = reinterpret_cast<RefError*>(cinfo->err);
  (*cinfo->err->format_message)(cinfo, err->message);
  longjmp(err->escape, 1);
}

void ref_silent(j_common_ptr) noexcept {}

// Holds all library state in one plain struct, so ref_run's frame has no C++ object for longjmp to
// skip.
struct RefRun {
  jpeg_decompress_struct cinfo;
  RefError err;
  RefSource src;
  JSAMPROW row;
};

// The library part, in a frame with no C++ object: returns false on a fatal error.
// Rows are handed to the callback as they come.
bool ref_run(RefRun* run, void (*on_header)(void*, j_decompress_ptr),
             void (*on_row)(void*, const uint8_t*, size_t), void* ctx) {
  j_decompress_ptr d = &run->cinfo;
  if (setjmp(run->err.escape)) return false;
  jpeg_create_decompress(d);
  d->src = &run->src.pub;
  // On suspension before a full header, the run ends normally and announced stays false.
  if (jpeg_read_header(d, TRUE) == JPEG_SUSPENDED) return true;
  on_header(ctx, d);
  // FALSE here also means suspension.
  if (!jpeg_start_decompress(d)) return true;
  const size_t stride = size_t(d->output_width) * size_t(d->output_components);
  // The row buffer lives in libjpeg's image pool and is freed along with the decompress object.
  run->row = static_cast<JSAMPROW>(
      (*d->mem->alloc_large)(reinterpret_cast<j_common_ptr>(d), JPOOL_IMAGE, stride));
  while (d->output_scanline < d->output_height) {
    // Zero rows means the input suspended; the rows already passed on stand.
    if (jpeg_read_scanlines(d, &run->row, 1) == 0) return true;
    on_row(ctx, run->row, stride);
  }
  return true;
}

}  // namespace

Bytes make_jpeg(const JpegSpec& s) {
  // Samples are interleaved row by row: index (y * width + x) * components + c.
  std::vector<uint8_t> pixels(size_t(s.width) * size_t(s.height) * size_t(s.components));
  for (int y = 0; y < s.height; ++y)
    for (int x = 0; x < s.width; ++x)
      for (int c = 0; c < s.components; ++c)
        pixels[(size_t(y) * size_t(s.width) + size_t(x)) * size_t(s.components) + size_t(c)] =
            sample(s, x, y, c);
  return make_jpeg_from(s, pixels);
}

double psnr(const Bytes& a, const Bytes& b) {
  // Sizes that differ, or empty input, yield 0.
  if (a.size() != b.size() || a.empty()) return 0;
  double sum = 0;
  for (size_t i = 0; i < a.size(); ++i) {
    const double d = double(a[i]) - double(b[i]);
    sum += d * d;
  }
  if (sum == 0) return INFINITY;
  // A squared sum of 100 over 100 bytes gives an MSE of 1, so 10 * log10(65025) ≈ 48.13 dB.
  return 10 * std::log10(255.0 * 255.0 / (sum / double(a.size())));
}

Bytes make_jpeg_from(const JpegSpec& s, const std::vector<uint8_t>& pixels) {
  std::vector<uint8_t> app(size_t(s.app1_length));
  // The APP1 payload is 1, 8, 15, …, truncated to 8 bits.
  for (size_t i = 0; i < app.size(); ++i) app[i] = uint8_t(i * 7 + 1);
  unsigned char* out = nullptr;
  unsigned long size = 0;
  const bool ok = compress(s, pixels, app, &out, &size);
  // A failed compress yields an empty result.
  Bytes result(out, out + (ok ? size : 0));
  free(out);
  return result;
}

size_t find_marker(const Bytes& data, uint8_t code, size_t from) {
  // Scans raw bytes, so a match can also fall inside a segment's data.
  for (size_t i = from; i + 1 < data.size(); ++i)
    if (data[i] == 0xFF && data[i + 1] == code) return i;
  return std::string::npos;
}

Reference reference_decode(const Bytes& data, bool ended) {
  Reference ref;
  // Zeroing makes given false and row null before the run starts.
  auto run = std::make_unique<RefRun>();  // value-initialised: all zero
  run->cinfo.err = jpeg_std_error(&run->err.pub);
  run->err.pub.error_exit = ref_error_exit;
  // Warnings go uncounted in output and are read from num_warnings afterwards.
  run->err.pub.output_message = ref_silent;
  run->src.pub.init_source = ref_noop;
  run->src.pub.term_source = ref_noop;
  run->src.pub.fill_input_buffer = ref_fill;
  run->src.pub.skip_input_data = ref_skip;
  run->src.pub.resync_to_restart = jpeg_resync_to_restart;
  run->src.ended = ended;
  run->src.data = data.data();
  run->src.size = data.size();
  const bool ok = ref_run(
      run.get(),
      [](void* ctx, j_decompress_ptr d) {
        auto* r = static_cast<Reference*>(ctx);
        r->announced = true;
        r->width = int(d->image_width);
        r->height = int(d->image_height);
        r->components = d->num_components;
        r->adobe = d->saw_Adobe_marker;
      },
      [](void* ctx, const uint8_t* row, size_t n) {
        static_cast<Reference*>(ctx)->rows.emplace_back(row, row + n);
      },
      &ref);
  // message holds the text that ref_error_exit formatted.
  if (!ok) {
    ref.fatal = true;
    ref.message = run->err.message;
  }
  ref.warnings = int(run->err.pub.num_warnings);
  // Also frees the image pool, including the row buffer.
  jpeg_destroy_decompress(&run->cinfo);
  return ref;
}

TarvelImageType type_for_components(int components) {
  // Four-component streams are shown as RGB after conversion; every other count is shown as gray.
  return components == 3 || components == 4 ? TARVEL_IMAGE_RGB : TARVEL_IMAGE_GRAY;
}

Bytes cmyk_row_to_rgb(const Bytes& cmyk, bool inverted) {
  Bytes rgb;
  // A trailing partial group of fewer than four bytes is ignored.
  for (size_t i = 0; i + 3 < cmyk.size(); i += 4) {
    // Inverted C = 200 with K = 128 gives 200 * 128 / 255 = 100.39, rounded to 100; plain C = 55
    // with K = 127 gives the same 100.
    const double k = inverted ? cmyk[i + 3] : 255 - cmyk[i + 3];
    for (size_t c = 0; c < 3; ++c) {
      const double v = inverted ? cmyk[i + c] : 255 - cmyk[i + c];
      rgb.push_back(uint8_t(std::lround(v * k / 255.0)));
    }
  }
  return rgb;
}

std::vector<ImageCall> expected_calls(const Reference& ref) {
  std::vector<ImageCall> calls;
  if (!ref.announced) return calls;
  const TarvelImageType type = type_for_components(ref.components);
  calls.emplace_back(ImageCall::kInitialize, ref.width, ref.height, int(type));
  // Gray keeps width bytes per row; RGB keeps width times the RGB type's bytes per pixel.
  const size_t keep = size_t(ref.width) * size_t(tarvel_image_bytes_per_pixel(type));
  for (size_t y = 0; y < ref.rows.size(); ++y) {
    // Each row is its own write at x 0 and row y, one row high.
    ImageCall call(ImageCall::kWrite, 0, int(y), 1);
    const Bytes row = ref.components == 4 ? cmyk_row_to_rgb(ref.rows[y], ref.adobe) : ref.rows[y];
    call.bytes.assign(row.begin(), row.begin() + ptrdiff_t(keep));
    calls.push_back(std::move(call));
  }
  return calls;
}

void feed_range(TarvelByteSink* decoder, const uint8_t* data, size_t size, size_t chunk) {
  // Chunk 0 means a single write; with empty data, chunk becomes 1 and the do-while still makes
  // one write of zero bytes.
  if (chunk == 0) chunk = std::max<size_t>(size, 1);
  size_t at = 0;
  do {
    const size_t n = std::min(chunk, size - at);
    tarvel_bytesink_write(decoder, data + at, gint(n));
    at += n;
  } while (at < size);
}

void feed(TarvelByteSink* decoder, const Bytes& data, size_t chunk) {
  feed_range(decoder, data.data(), data.size(), chunk);
}

void feed_and_close(TarvelByteSink* decoder, const Bytes& data, size_t chunk) {
  feed(decoder, data, chunk);
  tarvel_bytesink_close(decoder);
}

void pause_input() {
  // Dispatches without blocking until the default context has nothing ready.
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
}

std::vector<ImageCall> decode_calls(const Bytes& data, size_t chunk, std::string* stdout_text) {
  RecordingImage image;
  TarvelByteSink* decoder = tarvel_jpeg_new(image.get());
  // Captures everything printed while feeding and closing.
  if (stdout_text) testing::internal::CaptureStdout();
  feed_and_close(decoder, data, chunk);
  if (stdout_text) *stdout_text = testing::internal::GetCapturedStdout();
  g_object_unref(decoder);
  return std::move(image.calls);
}

int count_of(const std::string& text, const std::string& needle) {
  int n = 0;
  // Each search restarts one past the last match, so overlaps count: "aaa" holds "aa" twice.
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}
