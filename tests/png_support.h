// Helpers for the PNG decoder tests: streams made with libpng's writer or chunk by
// chunk, libpng's whole-file decode as the reference, the calls the decoder should
// make for it, and a decode of a stream at a chosen chunking.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "recording_image.h"
#include "tarvelpng.h"

using Bytes = std::vector<uint8_t>;

constexpr int kBackground = 0xD6D6D6;

struct PngSpec {
  int width = 16;
  int height = 16;
  int colour = 2;  // PNG_COLOR_TYPE_*
  int depth = 8;
  bool interlaced = false;
  bool transparent = false;  // a tRNS chunk (gray, RGB, palette)
  int idat_size = 0;         // bytes of image data per IDAT chunk; 0: libpng's default
  int level = 6;             // zlib compression level
};

// A stream from libpng's writer over a deterministic picture: gradients and noise,
// alpha running through 0, 255 and the values between, and the transparent colour
// of a tRNS chunk present in the picture.
Bytes make_png(const PngSpec& spec);

// Pieces of hand-made streams.
Bytes png_signature();
Bytes png_chunk(const char* type, const Bytes& data);
Bytes png_ihdr(uint32_t width, uint32_t height, int depth, int colour, bool interlaced);
Bytes zlib_compress(const Bytes& raw, int level = 9);
void append(Bytes* to, const Bytes& bytes);

// The chunks of a stream: offset of each chunk's length field, with its type.
struct ChunkAt {
  size_t offset;
  uint32_t length;
  std::string type;
};
std::vector<ChunkAt> png_chunks(const Bytes& data);

// libpng's whole-file decode (its sequential reader and png_read_image) with the
// transforms the decoder asks for: 8-bit gray, RGB or RGBA, gray with alpha as RGBA.
struct PngReference {
  bool ok = false;
  std::string message;  // the error, when not ok
  int warnings = 0;
  int width = 0, height = 0, channels = 0;
  bool interlaced = false;
  // As the Exif block of an eXIf chunk before the image data, as libpng reads the
  // chunk, says (1 when none does): how the picture is to be shown.
  int orientation = 1;
  std::vector<Bytes> rows;  // width * channels bytes each, as stored
};
PngReference reference_decode(const Bytes& data);

TarvelImageType type_for_channels(int channels);

// The reference picture over the background as RGB, each channel
// (c * a + bg * (255 - a) + 127) / 255, as stored.
Bytes compose(const PngReference& ref, int background = kBackground);
// The same, turned as the reference's orientation says: the picture shown.
Bytes compose_shown(const PngReference& ref);

// The calls the decoder should make: the orientation when it turns the picture, the
// announcement, then each row as it comes;
// for an interlaced picture, each pass's rows in the picture's order, every pixel
// repeated over the columns later passes fill and the row standing for the rows
// below it up to the next row known after the pass.
std::vector<ImageCall> expected_calls(const PngReference& ref);

// Display rows the writes cover, after the first n writes.
std::vector<bool> rows_covered(const std::vector<ImageCall>& calls, size_t n, int height);

// How the input arrives: with a pause after every write (the main loop runs dry, as
// in the viewer when the data come slowly), so that every write reaches the reader
// as it comes; or without, so that the decoder holds small writes back.
enum class Pace { kPaused, kSteady };

// A way of feeding: writes of `chunk` bytes (0: one write) at a pace.
struct Feed {
  size_t chunk;
  Pace pace;
};
std::string to_string(const Feed& feed);

// Writes of 1, 7 and 256 bytes, each reaching the reader as it comes, and one write.
inline constexpr Feed kFeeds[] = {
    {1, Pace::kPaused}, {7, Pace::kPaused}, {256, Pace::kPaused}, {0, Pace::kPaused}};
// The same for long streams, whose single bytes are held back (a pause a byte would
// cost seconds); writes of 7 still reach the reader one by one.
inline constexpr Feed kLongFeeds[] = {
    {1, Pace::kSteady}, {7, Pace::kPaused}, {256, Pace::kPaused}, {0, Pace::kPaused}};

// A decode: the decoder fed data in writes of chunk bytes (0: one write), then
// closed unless told otherwise; the calls it made, and the picture an in-memory
// display with the viewer's background shows.
struct PngRun {
  std::vector<ImageCall> calls;  // the announcement first, then the writes
  Bytes
      picture;  // RGB, display size (turned as told), never-written rows black; empty beyond 64 MB
  bool too_large = false;  // the display could not hold the picture
  gint32 state = -1;
  int warnings = 0;         // warnings logged during the run, but for the colour warning
  int colour_warnings = 0;  // "Colour profile not used": a profile left out
  gsize library_peak = 0;   // the most the library held at once
  int writes = 0;           // rows the display was asked for
  long rss_growth_kb = 0;   // resident memory the decode added, pictures included
  guint64 drawn = 0;        // pixels written to the display (a row for several counts them all)
  guint64 received = 0;     // bytes of image data that reached the reader
  size_t touched_kb = 0;    // the display's picture pages touched (resident), in kB
};
PngRun run_png(const Bytes& data, size_t chunk, Pace pace = Pace::kPaused, bool close = true);
inline PngRun run_png(const Bytes& data, const Feed& feed) {
  return run_png(data, feed.chunk, feed.pace);
}

// The calls as text, one a line, rows by a checksum: what tests compare.
std::string transcript(const std::vector<ImageCall>& calls);

// The writes only (calls without the announcement).
std::vector<ImageCall> writes_of(const std::vector<ImageCall>& calls);

// Feeds data in writes of chunk bytes (0: one write).
void feed_png(TarvelByteSink* decoder, const Bytes& data, size_t chunk, Pace pace);

// Runs the main loop until it has nothing left to do: the input pauses.
void pause_png_input();
