/*
 * Builds PNG streams with libpng's writer from a deterministic picture, or chunk by chunk with
 * zlib's CRC and compressor, and decodes them with libpng's sequential reader to get the reference
 * rows and orientation. expected_calls turns that reference into the display calls the decoder
 * should make, repeating Adam7 pixels by the tables below. run_png feeds a stream to the decoder
 * under test through a Tee, which forwards each display call to a recording display and an
 * in-memory one. A GLog handler counts warnings into two globals, which run_png resets at the
 * start of each run and reads after the decoder is released.
 */
#include "png_support.h"

#include <sys/mman.h>
#include <unistd.h>

#include <zlib.h>

#include <algorithm>
#include <csetjmp>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>

#include "orientation_support.h"
#include "tarvelexif.h"
#include "tarvelmemoryimage.h"

namespace {

// ---- Writer ----

uint32_t mix(uint32_t x, uint32_t y, uint32_t c) {
  // Multiplies each coordinate by its own constant and folds high bits down twice, so neighbouring
  // pixels get unrelated values while the same spec always gives the same stream.
  uint32_t h = x * 73856093u ^ y * 19349663u ^ c * 83492791u;
  h = (h ^ (h >> 13)) * 0x5bd1e995u;
  return h ^ (h >> 15);
}

// A sample of `bits` bits: a gradient across the picture with noise on top.
uint32_t sample(const PngSpec& s, int x, int y, int c, int bits) {
  // Example at 8 bits, width 24, x 12, c 0: the column term is 12 * 255 / 24 = 127, and noise is
  // below 255 / 8 + 1 = 32; the sum wraps modulo 256. At 1 bit the noise modulus is 1, so the
  // noise is always 0.
  const uint32_t max = (1u << bits) - 1;
  const uint64_t gradient = (uint64_t(x) * (c + 1) * max / std::max(1, s.width) +
                             uint64_t(y) * max / std::max(1, s.height)) %
                            (uint64_t(max) + 1);
  const uint32_t noise = mix(uint32_t(x), uint32_t(y), uint32_t(c)) % (max / 8 + 1);
  return uint32_t((gradient + noise) % (uint64_t(max) + 1));
}

// Any value not listed, RGB with alpha included, counts as four channels.
int channels_of(int colour) {
  switch (colour) {
    case PNG_COLOR_TYPE_GRAY:
    case PNG_COLOR_TYPE_PALETTE:
      return 1;
    case PNG_COLOR_TYPE_GRAY_ALPHA:
      return 2;
    case PNG_COLOR_TYPE_RGB:
      return 3;
    default:
      return 4;
  }
}

// Below 8 bits, samples are packed from the high bit down with |=, so the row must start zeroed.
// Example: depth 2, x 3 gives bit 6 and a shift of 0, the low two bits of byte 0.
void put_bits(Bytes* row, int x, int depth, uint32_t v) {
  if (depth == 16) {
    (*row)[size_t(x) * 2] = uint8_t(v >> 8);
    (*row)[size_t(x) * 2 + 1] = uint8_t(v);
  } else if (depth == 8) {
    (*row)[size_t(x)] = uint8_t(v);
  } else {
    const size_t bit = size_t(x) * size_t(depth);
    (*row)[bit / 8] |= uint8_t(v << (8 - depth - bit % 8));
  }
}

struct Sink {
  Bytes* out;
};

void write_data(png_structp png, png_bytep data, size_t n) noexcept {
  auto* sink = static_cast<Sink*>(png_get_io_ptr(png));
  sink->out->insert(sink->out->end(), data, data + n);
}
// The output is already in memory, so there is nothing to flush.
void flush_data(png_structp) noexcept {}

// The handles live outside write_run so make_png can destroy them even after a longjmp out of it.
struct WriteRun {
  png_structp png = nullptr;
  png_infop info = nullptr;
};

// Everything between setjmp and a possible longjmp is plain data.
bool write_run(WriteRun* run, const PngSpec& s, Sink* sink, png_colorp palette, int palette_size,
               png_bytep alphas, int alpha_count, png_color_16p trans, png_bytepp rows) {
  // libpng's default error handler, used because make_png passes no error functions, jumps back
  // here, and the run reports failure.
  if (setjmp(png_jmpbuf(run->png))) return false;
  png_set_write_fn(run->png, sink, write_data, flush_data);
  png_set_IHDR(run->png, run->info, png_uint_32(s.width), png_uint_32(s.height), s.depth, s.colour,
               s.interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  if (palette_size > 0) png_set_PLTE(run->png, run->info, palette, palette_size);
  if (alpha_count > 0 || trans != nullptr)
    png_set_tRNS(run->png, run->info, alphas, alpha_count, trans);
  png_set_compression_level(run->png, s.level);
  // This sets the compression buffer size, which bounds how long each IDAT chunk can be.
  if (s.idat_size > 0) png_set_compression_buffer_size(run->png, size_t(s.idat_size));
  png_write_info(run->png, run->info);
  png_write_image(run->png, rows);
  png_write_end(run->png, run->info);
  return true;
}

// ---- Reader ----

struct Source {
  const uint8_t* data;
  size_t size;
  size_t at;
};

// at never exceeds size, so the subtraction cannot wrap; png_error reaches read_error, which
// longjmps, so the memcpy never reads past the end.
void read_data(png_structp png, png_bytep out, size_t n) noexcept {
  auto* src = static_cast<Source*>(png_get_io_ptr(png));
  if (n > src->size - src->at) png_error(png, "read past the end of the data");
  std::memcpy(out, src->data + src->at, n);
  src->at += n;
}

struct ReadRun {
  png_structp png = nullptr;
  png_infop info = nullptr;
  Source src{};
  char message[256] = {};
  int warnings = 0;
};

// Copies the message, truncated to 255 characters, before jumping back to read_run's setjmp;
// reference_decode then picks it up.
void read_error(png_structp png, png_const_charp message) noexcept {
  auto* run = static_cast<ReadRun*>(png_get_error_ptr(png));
  std::snprintf(run->message, sizeof run->message, "%s", message);
  longjmp(png_jmpbuf(png), 1);
}

// Only the count is kept; the text is dropped.
void read_warning(png_structp png, png_const_charp) noexcept {
  static_cast<ReadRun*>(png_get_error_ptr(png))->warnings++;
}

// The header, the transforms, then the whole image at once.
bool read_run(ReadRun* run, PngReference* ref, std::vector<png_bytep>* pointers) {
  if (setjmp(png_jmpbuf(run->png))) return false;
  png_set_read_fn(run->png, &run->src, read_data);
  png_read_info(run->png, run->info);
  png_uint_32 exif_size = 0;
  png_bytep exif = nullptr;
  // png_read_info stops at the first IDAT, so only an eXIf chunk before the image data is seen
  // here. Only the first TARVEL_EXIF_READ bytes of the block are passed on.
  if (png_get_eXIf_1(run->png, run->info, &exif_size, &exif) != 0) {
    const int orientation =
        tarvel_exif_orientation(exif, std::min<gsize>(exif_size, TARVEL_EXIF_READ));
    // Only a result above 1 is kept; anything else leaves the default of 1.
    if (orientation > 1) ref->orientation = orientation;
  }
  png_uint_32 width, height;
  int depth, colour, interlace;
  png_get_IHDR(run->png, run->info, &width, &height, &depth, &colour, &interlace, nullptr, nullptr);
  const bool transparent = png_get_valid(run->png, run->info, PNG_INFO_tRNS) != 0;
  const bool alpha = transparent || (colour & PNG_COLOR_MASK_ALPHA) != 0;
  // Palette, sub-8-bit and tRNS streams become full 8-bit channels, with tRNS turned into an alpha
  // channel.
  if (colour == PNG_COLOR_TYPE_PALETTE || depth < 8 || transparent) png_set_expand(run->png);
  png_set_scale_16(run->png);
  // Gray with alpha, or with tRNS, becomes RGBA, so channels ends up 1, 3 or 4, never 2. compose
  // relies on this.
  if (alpha && (colour & PNG_COLOR_MASK_COLOR) == 0) png_set_gray_to_rgb(run->png);
  // png_read_image then runs every pass, and each row comes out whole.
  png_set_interlace_handling(run->png);
  // Without this update, channels and rowbytes would describe the stored format rather than the
  // transformed one.
  png_read_update_info(run->png, run->info);
  ref->width = int(width);
  ref->height = int(height);
  ref->interlaced = interlace != PNG_INTERLACE_NONE;
  ref->channels = png_get_channels(run->png, run->info);
  const size_t row_bytes = png_get_rowbytes(run->png, run->info);
  ref->rows.assign(height, Bytes(row_bytes));
  pointers->resize(height);
  for (png_uint_32 y = 0; y < height; ++y) (*pointers)[y] = ref->rows[y].data();
  png_read_image(run->png, pointers->data());
  // Reads the chunks after the image data and checks their CRCs, but records nothing from them.
  png_read_end(run->png, nullptr);
  return true;
}

// ---- Decoding ----

// The recording display and an in-memory one, fed the same calls.
struct Tee {
  TarvelImage image;  // first: the record is a TarvelImage
  RecordingImage recording;
  TarvelMemoryImage* memory;
};

// This cast is only valid because the decoder is always handed &t->image, the first member of a
// Tee.
Tee* tee(TarvelImage* image) {
  return reinterpret_cast<Tee*>(image);
}

void tee_write(TarvelImage* image, const guchar* row, int x, int y, int count) {
  Tee* t = tee(image);
  t->recording.image.write(&t->recording.image, row, x, y, count);
  t->memory->image.write(&t->memory->image, row, x, y, count);
}
void tee_close(TarvelImage* image) {
  Tee* t = tee(image);
  t->recording.image.close(&t->recording.image);
  t->memory->image.close(&t->memory->image);
}
void tee_destroy(TarvelImage* image) {
  Tee* t = tee(image);
  t->recording.image.destroy(&t->recording.image);
  t->memory->image.destroy(&t->memory->image);
}
void tee_initialize(TarvelImage* image, int w, int h, TarvelImageType type) {
  Tee* t = tee(image);
  t->recording.image.initialize(&t->recording.image, w, h, type);
  t->memory->image.initialize(&t->memory->image, w, h, type);
  // The decoder sees only the Tee, so the in-memory display's refusal is copied to it; the
  // recording display's is ignored.
  image->refused = t->memory->image.refused;
}
void tee_set_cmap(TarvelImage* image, const guchar* map, int size, int transparent) {
  Tee* t = tee(image);
  t->recording.image.set_cmap(&t->recording.image, map, size, transparent);
  t->memory->image.set_cmap(&t->memory->image, map, size, transparent);
}
void tee_set_orientation(TarvelImage* image, int orientation) {
  Tee* t = tee(image);
  t->recording.image.set_orientation(&t->recording.image, orientation);
  t->memory->image.set_orientation(&t->memory->image, orientation);
}

int logged_warnings = 0;
int logged_colour_warnings = 0;

long resident_kb() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  return 0;
}

// A profile that cannot be used is said apart from the stream's own warning.
void count_warning(const gchar*, GLogLevelFlags, const gchar* message, gpointer) noexcept {
  if (g_str_has_prefix(message, "Colour profile not used"))
    logged_colour_warnings++;
  else
    logged_warnings++;
}

// Adam7: the first row and column of each pass and their steps, and the block a
// known pixel stands for once the pass is in.
constexpr int kRowStart[7] = {0, 0, 4, 0, 2, 0, 1};
constexpr int kRowStep[7] = {8, 8, 8, 4, 4, 2, 2};
constexpr int kColStart[7] = {0, 4, 0, 2, 0, 1, 0};
// Block width is the spacing of known columns once a pass is in. For pass 1 (columns 4, 12 and so
// on), columns 0, 4, 8 and onward are known, so each pixel stands for 4 columns.
constexpr int kBlockWidth[7] = {8, 4, 4, 2, 2, 1, 1};
constexpr int kBlockHeight[7] = {8, 8, 4, 4, 2, 2, 1};

}  // namespace

Bytes make_png(const PngSpec& s) {
  const int channels = channels_of(s.colour);
  const bool palette = s.colour == PNG_COLOR_TYPE_PALETTE;
  const int max = (1 << s.depth) - 1;
  std::vector<png_color> colours;
  std::vector<png_byte> alphas;
  png_color_16 trans{};
  bool has_trans = false;
  if (palette) {
    // Example: depth 4 gives 16 entries; the byte casts wrap the colour formulas modulo 256.
    const int entries = std::min(256, 1 << s.depth);
    for (int i = 0; i < entries; ++i)
      colours.push_back({png_byte(i * 37 + 11), png_byte(255 - i * 13), png_byte(i * 91 + 3)});
    if (s.transparent) {
      // Fewer alphas than entries: the rest are opaque.
      const int n = std::max(1, entries - 1);
      for (int i = 0; i < n; ++i) alphas.push_back(png_byte(i == 0 ? 0 : i == 1 ? 255 : i * 71));
    }
  } else if (s.transparent) {
    // The colour of the top left pixel, which recurs throughout (below).
    has_trans = true;
    if (s.colour == PNG_COLOR_TYPE_GRAY)
      trans.gray = png_uint_16(sample(s, 0, 0, 0, s.depth));
    else {
      trans.red = png_uint_16(sample(s, 0, 0, 0, s.depth));
      trans.green = png_uint_16(sample(s, 0, 0, 1, s.depth));
      trans.blue = png_uint_16(sample(s, 0, 0, 2, s.depth));
    }
  }

  // Rounds bits up to bytes. Example: width 23, 1 channel, depth 2 gives 46 bits, which is 6
  // bytes.
  const size_t row_bytes = (size_t(s.width) * size_t(channels) * size_t(s.depth) + 7) / 8;
  std::vector<Bytes> rows(size_t(s.height), Bytes(row_bytes));
  for (int y = 0; y < s.height; ++y)
    for (int x = 0; x < s.width; ++x) {
      // Every fifth column of every third row, (0, 0) among them, takes the top-left colour, so
      // the tRNS colour really occurs.
      const bool at_trans = has_trans && (x % 5 == 0) && (y % 3 == 0);
      for (int c = 0; c < channels; ++c) {
        uint32_t v = sample(s, x, y, c, s.depth);
        if (at_trans) v = sample(s, 0, 0, c, s.depth);
        const bool alpha = (channels == 2 && c == 1) || (channels == 4 && c == 3);
        if (alpha) {
          // Runs of transparent and opaque pixels between the partly covered ones.
          const int band = (x + 2 * y) % 7;
          v = band == 0 ? 0 : band == 1 ? uint32_t(max) : v;
        }
        if (palette)
          v = uint32_t(x + y * 3 + int(mix(uint32_t(x), uint32_t(y), 9) % 5)) % (max + 1);
        put_bits(&rows[size_t(y)], x * channels + c, s.depth, v);
      }
    }

  Bytes out;
  Sink sink{&out};
  WriteRun run;
  run.png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  run.info = png_create_info_struct(run.png);
  std::vector<png_bytep> pointers;
  for (auto& row : rows) pointers.push_back(row.data());
  const bool ok = write_run(&run, s, &sink, colours.data(), int(colours.size()), alphas.data(),
                            int(alphas.size()), has_trans ? &trans : nullptr, pointers.data());
  // Runs whether or not the write succeeded; a failure leaves an empty result.
  png_destroy_write_struct(&run.png, &run.info);
  if (!ok) out.clear();
  return out;
}

Bytes png_signature() {
  return {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
}

void append(Bytes* to, const Bytes& bytes) {
  to->insert(to->end(), bytes.begin(), bytes.end());
}

namespace {
void put32(Bytes* out, uint32_t v) {
  out->push_back(uint8_t(v >> 24));
  out->push_back(uint8_t(v >> 16));
  out->push_back(uint8_t(v >> 8));
  out->push_back(uint8_t(v));
}
}  // namespace

Bytes png_chunk(const char* type, const Bytes& data) {
  Bytes out;
  put32(&out, uint32_t(data.size()));
  out.insert(out.end(), type, type + 4);
  append(&out, data);
  // The CRC covers the type and the data but not the length field, hence the offset of 4.
  put32(&out, uint32_t(crc32(0, out.data() + 4, uInt(out.size() - 4))));
  return out;
}

Bytes png_ihdr(uint32_t width, uint32_t height, int depth, int colour, bool interlaced) {
  Bytes data;
  put32(&data, width);
  put32(&data, height);
  data.push_back(uint8_t(depth));
  data.push_back(uint8_t(colour));
  data.push_back(0);
  data.push_back(0);
  data.push_back(interlaced ? 1 : 0);
  return png_chunk("IHDR", data);
}

Bytes zlib_compress(const Bytes& raw, int level) {
  // compressBound leaves room enough; compress2 sets size to the bytes written, and resize trims
  // to that.
  uLongf size = compressBound(uLong(raw.size()));
  Bytes out(size);
  compress2(out.data(), &size, raw.data(), uLong(raw.size()), level);
  out.resize(size);
  return out;
}

std::vector<ChunkAt> png_chunks(const Bytes& data) {
  std::vector<ChunkAt> chunks;
  // Starts after the 8-byte signature, and each chunk takes 12 bytes beyond its data. Example:
  // IHDR with length 13 is followed by the next chunk at 8 + 25 = 33. A length running past the
  // end is still reported, and the loop then stops.
  size_t at = 8;
  while (at + 8 <= data.size()) {
    const uint32_t length = uint32_t(data[at]) << 24 | uint32_t(data[at + 1]) << 16 |
                            uint32_t(data[at + 2]) << 8 | data[at + 3];
    chunks.push_back(
        {at, length,
         std::string(data.begin() + ptrdiff_t(at) + 4, data.begin() + ptrdiff_t(at) + 8)});
    at += size_t(length) + 12;
  }
  return chunks;
}

PngReference reference_decode(const Bytes& data) {
  PngReference ref;
  auto run = std::make_unique<ReadRun>();
  // Passing run as the error pointer lets read_error and read_warning find the message buffer and
  // the counter.
  run->png = png_create_read_struct(PNG_LIBPNG_VER_STRING, run.get(), read_error, read_warning);
  run->info = png_create_info_struct(run->png);
  run->src = {data.data(), data.size(), 0};
  std::vector<png_bytep> pointers;
  ref.ok = read_run(run.get(), &ref, &pointers);
  if (!ref.ok) {
    ref.message = run->message;
    // A failed decode keeps its message but no partial rows.
    ref.rows.clear();
  }
  ref.warnings = run->warnings;
  png_destroy_read_struct(&run->png, &run->info, nullptr);
  return ref;
}

TarvelImageType type_for_channels(int channels) {
  return channels == 1 ? TARVEL_IMAGE_GRAY : channels == 3 ? TARVEL_IMAGE_RGB : TARVEL_IMAGE_RGBA;
}

Bytes compose(const PngReference& ref, int background) {
  // Example: 0xD6D6D6 gives 214 for each channel.
  const int bg[3] = {(background >> 16) & 0xFF, (background >> 8) & 0xFF, background & 0xFF};
  Bytes out;
  out.reserve(size_t(ref.width) * size_t(ref.height) * 3);
  for (const Bytes& row : ref.rows)
    for (int x = 0; x < ref.width; ++x) {
      const uint8_t* p = row.data() + size_t(x) * size_t(ref.channels);
      for (int c = 0; c < 3; ++c) {
        if (ref.channels == 1)
          out.push_back(p[0]);
        else if (ref.channels == 3)
          out.push_back(p[c]);
        else
          out.push_back(uint8_t((p[c] * p[3] + bg[c] * (255 - p[3]) + 127) / 255));
      }
    }
  return out;
}

Bytes compose_shown(const PngReference& ref) {
  return turned(compose(ref), ref.width, ref.height, ref.orientation).rgb;
}

std::vector<ImageCall> expected_calls(const PngReference& ref) {
  std::vector<ImageCall> calls;
  // The orientation comes before the announcement; the orientation test ignores any orientation
  // told after it.
  if (ref.orientation > 1) calls.emplace_back(ImageCall::kSetOrientation, ref.orientation);
  calls.emplace_back(ImageCall::kInitialize, ref.width, ref.height,
                     int(type_for_channels(ref.channels)));
  if (!ref.interlaced) {
    for (int y = 0; y < ref.height; ++y) {
      // The fields are column, row and rows covered, which rows_covered reads as b and c: each row
      // stands for itself.
      ImageCall call(ImageCall::kWrite, 0, y, 1);
      call.bytes = ref.rows[size_t(y)];
      calls.push_back(std::move(call));
    }
    return calls;
  }
  const size_t ch = size_t(ref.channels);
  for (int pass = 0; pass < 7; ++pass) {
    // Example: width 1 skips passes 1, 3 and 5, whose columns start at 4, 2 and 1. A pass with no
    // rows makes no writes through the loop below.
    if (ref.width <= kColStart[pass]) continue;  // the library skips a pass with no columns
    for (int y = kRowStart[pass]; y < ref.height; y += kRowStep[pass]) {
      ImageCall call(ImageCall::kWrite, 0, y, kBlockHeight[pass]);
      const Bytes& full = ref.rows[size_t(y)];
      for (int x = 0; x < ref.width; ++x) {
        // Example: in pass 3 (block width 2), x 5 copies the pixel at column 4.
        const size_t from = size_t(x / kBlockWidth[pass] * kBlockWidth[pass]) * ch;
        call.bytes.insert(call.bytes.end(), full.begin() + ptrdiff_t(from),
                          full.begin() + ptrdiff_t(from + ch));
      }
      calls.push_back(std::move(call));
    }
  }
  return calls;
}

std::vector<bool> rows_covered(const std::vector<ImageCall>& calls, size_t n, int height) {
  std::vector<bool> covered(size_t(std::max(height, 0)), false);
  size_t writes = 0;
  for (const ImageCall& c : calls) {
    if (c.kind != ImageCall::kWrite) continue;
    // Stops before the write numbered n, so n 0 covers no rows. A count below 1 is treated as 1,
    // and rows outside the picture are skipped.
    if (writes++ == n) break;
    for (int y = c.b; y < c.b + std::max(c.c, 1) && y < height; ++y)
      if (y >= 0) covered[size_t(y)] = true;
  }
  return covered;
}

std::string transcript(const std::vector<ImageCall>& calls) {
  std::string out;
  for (const ImageCall& c : calls) out += to_string(c) + "\n";
  return out;
}

std::vector<ImageCall> writes_of(const std::vector<ImageCall>& calls) {
  std::vector<ImageCall> writes;
  for (const ImageCall& c : calls)
    if (c.kind == ImageCall::kWrite) writes.push_back(c);
  return writes;
}

std::string to_string(const Feed& feed) {
  // Example: "chunk 7" when paused, "chunk 1, steady" when steady.
  return "chunk " + std::to_string(feed.chunk) + (feed.pace == Pace::kSteady ? ", steady" : "");
}

void pause_png_input() {
  // Non-blocking iterations until none dispatches anything.
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
}

void feed_png(TarvelByteSink* decoder, const Bytes& data, size_t chunk, Pace pace) {
  // With chunk 0, the data goes in one write; empty data still makes one write of zero bytes,
  // because the loop runs once.
  if (chunk == 0) chunk = std::max<size_t>(data.size(), 1);
  size_t at = 0;
  do {
    const size_t n = std::min(chunk, data.size() - at);
    tarvel_bytesink_write(decoder, data.data() + at, gint(n));
    if (pace == Pace::kPaused) pause_png_input();
    at += n;
  } while (at < data.size());
}

// The resident part of a mapping, in kB: the pages written so far.
size_t resident_pages_kb(const void* start, size_t size) {
  if (start == nullptr || size == 0) return 0;
  const size_t page = size_t(sysconf(_SC_PAGESIZE));
  std::vector<unsigned char> in((size + page - 1) / page);
  // mincore sets the low bit of each page's byte when the page is resident; on failure the result
  // is 0.
  if (mincore(const_cast<void*>(start), size, in.data()) != 0) return 0;
  size_t n = 0;
  for (unsigned char c : in) n += c & 1;
  return n * page / 1024;
}

PngRun run_png(const Bytes& data, size_t chunk, Pace pace, bool close) {
  PngRun result;
  auto t = std::make_unique<Tee>();
  // Zeroing leaves refused and any callback not set below at zero or null.
  std::memset(&t->image, 0, sizeof t->image);
  t->image.write = tee_write;
  t->image.close = tee_close;
  t->image.destroy = tee_destroy;
  t->image.initialize = tee_initialize;
  t->image.set_cmap = tee_set_cmap;
  t->image.set_orientation = tee_set_orientation;
  t->memory = tarvel_memory_image_new(0, 0, kBackground);

  const long resident_before = resident_kb();
  logged_warnings = logged_colour_warnings = 0;
  // Only warnings in the default domain are counted.
  const guint handler = g_log_set_handler(nullptr, G_LOG_LEVEL_WARNING, count_warning, nullptr);
  TarvelByteSink* decoder = tarvel_png_new(&t->image);
  feed_png(decoder, data, chunk, pace);
  // Leaving the decoder open lets tests read its state while the stream is unfinished.
  if (close) tarvel_bytesink_close(decoder);
  // These are read before the unref releases the decoder.
  result.state = TARVEL_PNG(decoder)->state;
  result.library_peak = TARVEL_PNG(decoder)->library_peak;
  result.drawn = TARVEL_PNG(decoder)->drawn;
  result.received = TARVEL_PNG(decoder)->allowance.received;
  g_object_unref(decoder);
  // Removed after the unref, so warnings logged while the decoder is released are counted too.
  g_log_remove_handler(nullptr, handler);
  result.warnings = logged_warnings;
  result.colour_warnings = logged_colour_warnings;
  result.rss_growth_kb = resident_kb() - resident_before;

  result.calls = std::move(t->recording.calls);
  result.writes = int(writes_of(result.calls).size());
  result.too_large = t->memory->too_large;
  // Measured before flattening, which writes to the pages of the picture.
  result.touched_kb = resident_pages_kb(t->memory->pixels, t->memory->pixels_size);
  // Huge pictures are not made whole: that would touch every page of them.
  if (t->memory->pixels != nullptr && t->memory->pixels_size <= (size_t(64) << 20)) {
    tarvel_memory_image_flatten(t->memory);
    result.picture.assign(t->memory->pixels, t->memory->pixels + t->memory->pixels_size);
  }
  // The Tee itself is freed by its unique_ptr when run_png returns.
  tarvel_memory_image_free(t->memory);
  return result;
}
