// Helpers for the WebP decoder tests: streams made with libwebp's encoders and put
// together chunk by chunk, the library's own whole-file decode as the reference, and
// the decoder run on a memory display.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "tarvelbytesink.h"
#include "tarvelimage.h"
#include "tarvelwebp.h"

using Bytes = std::vector<uint8_t>;

struct WebpSpec {
  int width = 32;
  int height = 24;
  bool lossless = false;
  bool alpha = false;         // a picture with transparent, translucent and opaque parts
  int quality = 75;           // lossy
  int partitions = 0;         // lossy: log2 of the token partitions
  int alpha_compression = 1;  // lossy: 0 stores alpha as it is, 1 compresses it losslessly
  uint32_t seed = 1;
};

// The defaults but for these.
WebpSpec webp_spec(int width, int height, bool lossless, bool alpha = false);

// A deterministic picture (gradients and noise), width * height * channels bytes.
Bytes test_pixels(int width, int height, int channels, uint32_t seed);
// A stream encoded from test_pixels: the simple format, or the extended one with an
// alpha chunk for lossy pictures with alpha.
Bytes make_webp(const WebpSpec& spec);

// A chunk of the container: four characters and the payload.
struct Chunk {
  std::string tag;
  Bytes payload;
};
// The top-level chunks of a stream.
std::vector<Chunk> chunks_of(const Bytes& file);
// A container of these chunks, each padded to an even length.
Bytes riff(const std::vector<Chunk>& chunks);
// The extended header's payload.
Bytes vp8x_payload(uint32_t flags, int canvas_width, int canvas_height);
// An animation frame chunk's payload: placement, then the frame's own chunks.
Bytes anmf_payload(int x, int y, int width, int height, const std::vector<Chunk>& chunks);
// The stream with an EXIF chunk holding `block`, as libwebp's muxer writes it: the
// extended header with its Exif flag first, the chunk after the image data.
Bytes with_exif_chunk(const Bytes& file, const Bytes& block);
// An animation of frames made by libwebp's animation encoder, each the size of the canvas.
Bytes make_animation(int width, int height, int frames, bool lossless);

// A picture as the display shows it: RGB, alpha composed over the viewer's background.
struct RgbPicture {
  int width = 0, height = 0;
  Bytes rgb;
  const uint8_t* row(int y) const { return rgb.data() + size_t(y) * size_t(width) * 3; }
};
// What libwebp makes of the whole stream (of an animation, the first frame on its
// canvas), composed as the display composes. False when the library refuses it.
bool reference_picture(const Bytes& file, RgbPicture* picture);

// Our decoder on a memory display, with every row written and every warning
// recorded. One run at a time.
struct Decoded {
  bool announced = false;
  int width = 0, height = 0;
  TarvelImageType type = TARVEL_IMAGE_INDEXED;
  std::vector<int> rows;  // the y of every row written, in order (a band: each of its rows)
  bool in_order = true;   // rows came once each, single ones from the top down
  RgbPicture picture;     // never-written rows black
  std::vector<std::string> warnings;
  int32_t state = -1;
  bool in_place = false;   // the library read the data in place
  std::vector<int> told;   // the orientations told to the display, in order
  bool told_late = false;  // one was told after the announcement
};

class WebpRun {
 public:
  WebpRun();
  ~WebpRun();
  WebpRun(const WebpRun&) = delete;
  WebpRun& operator=(const WebpRun&) = delete;

  // Writes bytes [from, to) of data (to clipped to its size), `chunk` bytes per write
  // (0: one write).
  void feed(const Bytes& data, size_t from, size_t to, size_t chunk);
  void close();
  // Lets the main loop run until it has nothing left to do: the input pauses.
  void pause();
  TarvelWebp* decoder() const;
  // What has been shown so far; the picture too, unless told not to (a huge
  // picture's copy would cost more than its decoding).
  Decoded result(bool with_picture = true) const;

  struct State;

 private:
  State* state_;
};

// A run over data[0, length), then closed unless told not to.
Decoded decode_webp(const Bytes& data, size_t chunk, size_t length = size_t(-1), bool close = true);
