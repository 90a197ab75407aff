/*
 * Builds WebP test streams with libwebp's encoder, mux and animation encoder, splits and
 * reassembles RIFF chunks, and makes reference pictures that libwebp decodes and that are composed
 * over the display background. WebpRun puts a tarvel WebP decoder in front of a memory image. The
 * image's initialize, set_orientation and write slots are replaced by watchers that record into a
 * Decoded what the decoder announces and writes, then forward each call to the saved slot. The
 * watchers reach their state through one file-level pointer, so only the most recently constructed
 * run is observed. The usual order is construct, feed, optionally pause, close, then result.
 */
#include "webp_support.h"

#include <webp/demux.h>
#include <webp/encode.h>
#include <webp/mux.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include "tarvelconstants.h"
#include "tarvelmemoryimage.h"
#include "tarvelwebp.h"

namespace {

// Writes the lowest `bytes` bytes of value, least significant first, and drops higher bytes;
// 0x00012B with 3 bytes gives 2B 01 00.
void put_le(Bytes* out, uint32_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out->push_back(uint8_t(value >> (8 * i)));
}

uint32_t le32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// Each chunk is its tag, its unpadded payload length in 4 bytes, the payload, and a zero byte
// after an odd payload so the next chunk starts at an even offset; a 7-byte payload takes 8 + 7 +
// 1 = 16 bytes.
void put_chunks(Bytes* out, const std::vector<Chunk>& chunks) {
  for (const Chunk& c : chunks) {
    out->insert(out->end(), c.tag.begin(), c.tag.end());
    put_le(out, uint32_t(c.payload.size()), 4);
    out->insert(out->end(), c.payload.begin(), c.payload.end());
    if (c.payload.size() & 1) out->push_back(0);
  }
}

// The stride is width times 3 or 4 channels, matching the buffer test_pixels makes for the same
// alpha choice.
void import(WebPPicture* picture, int width, int height, bool alpha, uint32_t seed) {
  picture->width = width;
  picture->height = height;
  const Bytes pixels = test_pixels(width, height, alpha ? 4 : 3, seed);
  if (alpha)
    WebPPictureImportRGBA(picture, pixels.data(), width * 4);
  else
    WebPPictureImportRGB(picture, pixels.data(), width * 3);
}

// Flattens RGBA over tarvel::kBackground, read as 0xRRGGBB, giving 3 bytes per pixel: the same
// background the display uses, so reference and shown pictures can match.
void compose(const uint8_t* rgba, size_t pixels, Bytes* rgb) {
  const int bg = tarvel::kBackground;
  const unsigned channel_bg[3] = {unsigned(bg >> 16) & 0xFF, unsigned(bg >> 8) & 0xFF,
                                  unsigned(bg) & 0xFF};
  rgb->resize(pixels * 3);
  for (size_t i = 0; i < pixels; ++i)
    for (int c = 0; c < 3; ++c)
      (*rgb)[i * 3 + c] = tarvel_image_compose(rgba[i * 4 + c], rgba[i * 4 + 3], channel_bg[c]);
}

// Domain and level are ignored; only the message text is kept, in arrival order.
void capture_warning(const gchar*, GLogLevelFlags, const gchar* message, gpointer data) noexcept {
  static_cast<std::vector<std::string>*>(data)->emplace_back(message);
}

}  // namespace

// The saved slots let each watcher forward to the memory image after recording the call.
struct WebpRun::State {
  TarvelMemoryImage* memory;
  void (*write)(TarvelImage*, const guchar*, int, int, int);
  void (*initialize)(TarvelImage*, int, int, TarvelImageType);
  void (*set_orientation)(TarvelImage*, int);
  TarvelByteSink* decoder;
  guint handler;
  Decoded seen;
  // Resized to the announced height at each initialize, so a row may be written once per
  // announcement.
  std::vector<bool> written;  // per row of the picture
  // Starts at -1 so that a first single-row write at row 0 counts as in order.
  int last_single = -1;       // the last row written alone
};

namespace {

WebpRun::State* running = nullptr;  // the display's slots lead back to it

// A negative height leaves no rows, so every later write is marked out of order.
void watch_initialize(TarvelImage* image, int width, int height, TarvelImageType type) {
  Decoded& seen = running->seen;
  seen.announced = true;
  seen.width = width;
  seen.height = height;
  seen.type = type;
  running->written.assign(size_t(std::max(height, 0)), false);
  running->initialize(image, width, height, type);
}

// An orientation told after the size was announced sets told_late, which the orientation tests
// require to stay false.
void watch_set_orientation(TarvelImage* image, int orientation) {
  Decoded& seen = running->seen;
  seen.told.push_back(orientation);
  if (seen.announced) seen.told_late = true;
  running->set_orientation(image, orientation);
}

// A count of zero or less is treated as one row. A row outside the picture or written twice clears
// in_order but is still recorded in rows. Single-row writes must also have rising y: rows 5 then 3
// clear in_order even though neither repeats. Multi-row writes are checked only against written.
void watch_write(TarvelImage* image, const guchar* row, int x, int y, int count) {
  Decoded& seen = running->seen;
  for (int i = 0; i < std::max(count, 1); ++i) {
    const size_t row = size_t(y + i);
    if (y + i < 0 || row >= running->written.size() || running->written[row])
      seen.in_order = false;
    else
      running->written[row] = true;
    seen.rows.push_back(y + i);
  }
  if (count <= 1) {
    if (y <= running->last_single) seen.in_order = false;
    running->last_single = y;
  }
  running->write(image, row, x, y, count);
}

}  // namespace

// Fields not set here keep the defaults the header gives them.
WebpSpec webp_spec(int width, int height, bool lossless, bool alpha) {
  WebpSpec s;
  s.width = width;
  s.height = height;
  s.lossless = lossless;
  s.alpha = alpha;
  return s;
}

// Deterministic for a given size and seed: each channel is a diagonal gradient whose slope differs
// per channel, plus noise from a hash of x, y and seed. The top four bits of that hash give an
// offset from -8 to 7, and the result is clamped to 0..255.
Bytes test_pixels(int width, int height, int channels, uint32_t seed) {
  Bytes p(size_t(width) * size_t(height) * size_t(channels));
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) {
      uint8_t* px = &p[(size_t(y) * size_t(width) + size_t(x)) * size_t(channels)];
      uint32_t h = uint32_t(x) * 73856093u ^ uint32_t(y) * 19349663u ^ seed * 83492791u;
      h = (h ^ (h >> 13)) * 0x5bd1e995u;
      const int noise = int(h >> 28) - 8;
      for (int c = 0; c < 3; ++c) {
        const int base = (x * 255 / std::max(1, width - 1) * (c + 1) +
                          y * 255 / std::max(1, height - 1) * (3 - c) + int(seed) * 40) /
                         3;
        // base wraps modulo 256 before the noise is added, so the gradient repeats instead of
        // saturating.
        px[c] = uint8_t(std::clamp(base % 256 + noise, 0, 255));
      }
      // Alpha: a transparent band on the left, a translucent ramp, then opaque.
      if (channels == 4)
        px[3] = uint8_t(std::clamp((x * 3 - width) * 255 / std::max(1, width), 0, 255));
    }
  return p;
}

namespace {

// The file libwebp's encoder makes of the picture, which it frees; empty on failure.
Bytes encode(const WebPConfig& config, WebPPicture* picture) {
  WebPMemoryWriter writer;
  WebPMemoryWriterInit(&writer);
  // The encoder's output collects in the memory writer, which is cleared whether or not encoding
  // succeeded.
  picture->writer = WebPMemoryWrite;
  picture->custom_ptr = &writer;
  Bytes out;
  if (WebPEncode(&config, picture)) out.assign(writer.mem, writer.mem + writer.size);
  WebPMemoryWriterClear(&writer);
  // The picture is freed on every path, so callers must not use it afterwards.
  WebPPictureFree(picture);
  return out;
}

}  // namespace

Bytes make_webp(const WebpSpec& s) {
  WebPConfig config;
  WebPConfigInit(&config);
  config.lossless = s.lossless ? 1 : 0;
  config.quality = float(s.quality);
  config.partitions = s.partitions;
  if (s.partitions > 0) config.method = 2;  // the encoder's faster methods alone make several
  config.alpha_compression = s.alpha_compression;
  WebPPicture picture;
  WebPPictureInit(&picture);
  // Lossless encoding takes an ARGB picture; lossy takes YUV.
  picture.use_argb = s.lossless ? 1 : 0;
  import(&picture, s.width, s.height, s.alpha, s.seed);
  return encode(config, &picture);
}

// Walks the top-level chunks from offset 12, just past "RIFF", its size and "WEBP", skipping
// padding bytes. The RIFF size field is not consulted, and the walk stops at the first chunk whose
// declared length runs past the end, so a truncated last chunk is dropped.
std::vector<Chunk> chunks_of(const Bytes& file) {
  std::vector<Chunk> chunks;
  size_t at = 12;
  while (at + 8 <= file.size()) {
    const uint32_t size = le32(&file[at + 4]);
    if (at + 8 + size > file.size()) break;
    chunks.push_back(
        {std::string(file.begin() + long(at), file.begin() + long(at) + 4),
         Bytes(file.begin() + long(at) + 8, file.begin() + long(at) + 8 + long(size))});
    at += 8 + size + (size & 1);
  }
  return chunks;
}

Bytes riff(const std::vector<Chunk>& chunks) {
  Bytes body = {'W', 'E', 'B', 'P'};
  put_chunks(&body, chunks);
  Bytes out = {'R', 'I', 'F', 'F'};
  // The RIFF size counts "WEBP" and every chunk with its padding.
  put_le(&out, uint32_t(body.size()), 4);
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

// Flags take 4 bytes, then width - 1 and height - 1 take 3 bytes each; 300 x 200 gives 2B 01 00
// and C7 00 00.
Bytes vp8x_payload(uint32_t flags, int canvas_width, int canvas_height) {
  Bytes out;
  put_le(&out, flags, 4);
  put_le(&out, uint32_t(canvas_width - 1), 3);
  put_le(&out, uint32_t(canvas_height - 1), 3);
  return out;
}

Bytes anmf_payload(int x, int y, int width, int height, const std::vector<Chunk>& chunks,
                   int duration_ms, uint8_t flags) {
  Bytes out;
  // Frame offsets are stored halved, so an odd x or y is rounded down to an even position.
  put_le(&out, uint32_t(x / 2), 3);
  put_le(&out, uint32_t(y / 2), 3);
  put_le(&out, uint32_t(width - 1), 3);
  put_le(&out, uint32_t(height - 1), 3);
  put_le(&out, uint32_t(duration_ms), 3);
  out.push_back(flags);
  put_chunks(&out, chunks);
  return out;
}

Bytes encode_lossless(const Bytes& rgba, int width, int height) {
  WebPConfig config;
  WebPConfigInit(&config);
  config.lossless = 1;
  // exact keeps the RGB values under fully transparent pixels, so decoding gives back the input
  // RGBA.
  config.exact = 1;
  WebPPicture picture;
  WebPPictureInit(&picture);
  picture.use_argb = 1;
  picture.width = width;
  picture.height = height;
  WebPPictureImportRGBA(&picture, rgba.data(), width * 4);
  return encode(config, &picture);
}

std::vector<Chunk> image_chunks(const Bytes& file) {
  std::vector<Chunk> out;
  for (const Chunk& c : chunks_of(file))
    if (c.tag != "VP8X") out.push_back(c);
  return out;
}

// The mux parses the file and adds the block as an EXIF chunk, and assembly writes the container
// in the mux's own layout. Any failure gives an empty result.
Bytes with_exif_chunk(const Bytes& file, const Bytes& block) {
  const WebPData in = {file.data(), file.size()};
  std::unique_ptr<WebPMux, void (*)(WebPMux*)> mux(WebPMuxCreate(&in, 0), WebPMuxDelete);
  const WebPData exif = {block.data(), block.size()};
  WebPData out;
  WebPDataInit(&out);
  Bytes made;
  if (mux && WebPMuxSetChunk(mux.get(), "EXIF", &exif, 0) == WEBP_MUX_OK &&
      WebPMuxAssemble(mux.get(), &out) == WEBP_MUX_OK)
    made.assign(out.bytes, out.bytes + out.size);
  WebPDataClear(&out);
  return made;
}

// Frames are 100 ms apart, each with alpha and seed i + 1. The final call with no picture ends the
// last frame at frames * 100. Any failure gives an empty result.
Bytes make_animation(int width, int height, int frames, bool lossless) {
  WebPAnimEncoderOptions options;
  WebPAnimEncoderOptionsInit(&options);
  std::unique_ptr<WebPAnimEncoder, void (*)(WebPAnimEncoder*)> encoder(
      WebPAnimEncoderNew(width, height, &options), WebPAnimEncoderDelete);
  WebPConfig config;
  WebPConfigInit(&config);
  config.lossless = lossless ? 1 : 0;
  Bytes out;
  if (!encoder) return out;
  for (int i = 0; i < frames; ++i) {
    WebPPicture picture;
    WebPPictureInit(&picture);
    picture.use_argb = 1;
    import(&picture, width, height, true, uint32_t(i + 1));
    const bool added = WebPAnimEncoderAdd(encoder.get(), &picture, i * 100, &config);
    WebPPictureFree(&picture);
    if (!added) return out;
  }
  WebPAnimEncoderAdd(encoder.get(), nullptr, frames * 100, nullptr);
  WebPData data;
  WebPDataInit(&data);
  if (WebPAnimEncoderAssemble(encoder.get(), &data)) out.assign(data.bytes, data.bytes + data.size);
  WebPDataClear(&data);
  return out;
}

bool reference_picture(const Bytes& file, RgbPicture* picture) {
  WebPBitstreamFeatures features;
  if (WebPGetFeatures(file.data(), file.size(), &features) != VP8_STATUS_OK) return false;
  // For an animation only the first frame's full canvas is the reference.
  if (features.has_animation) {
    WebPAnimDecoderOptions options;
    WebPAnimDecoderOptionsInit(&options);
    options.color_mode = MODE_RGBA;
    const WebPData data = {file.data(), file.size()};
    std::unique_ptr<WebPAnimDecoder, void (*)(WebPAnimDecoder*)> decoder(
        WebPAnimDecoderNew(&data, &options), WebPAnimDecoderDelete);
    WebPAnimInfo info;
    uint8_t* canvas = nullptr;
    int timestamp;
    if (!decoder || !WebPAnimDecoderGetInfo(decoder.get(), &info) ||
        !WebPAnimDecoderGetNext(decoder.get(), &canvas, &timestamp))
      return false;
    picture->width = int(info.canvas_width);
    picture->height = int(info.canvas_height);
    compose(canvas, size_t(picture->width) * size_t(picture->height), &picture->rgb);
    return true;
  }
  uint8_t* rgba = WebPDecodeRGBA(file.data(), file.size(), &picture->width, &picture->height);
  if (rgba == nullptr) return false;
  compose(rgba, size_t(picture->width) * size_t(picture->height), &picture->rgb);
  WebPFree(rgba);
  return true;
}

bool reference_frames(const Bytes& file, std::vector<RgbPicture>* frames) {
  WebPAnimDecoderOptions options;
  WebPAnimDecoderOptionsInit(&options);
  options.color_mode = MODE_RGBA;
  // Frames are decoded on the calling thread.
  options.use_threads = 0;
  const WebPData data = {file.data(), file.size()};
  std::unique_ptr<WebPAnimDecoder, void (*)(WebPAnimDecoder*)> decoder(
      WebPAnimDecoderNew(&data, &options), WebPAnimDecoderDelete);
  WebPAnimInfo info;
  if (!decoder || !WebPAnimDecoderGetInfo(decoder.get(), &info)) return false;
  frames->clear();
  while (WebPAnimDecoderHasMoreFrames(decoder.get())) {
    uint8_t* canvas = nullptr;
    int timestamp;
    if (!WebPAnimDecoderGetNext(decoder.get(), &canvas, &timestamp)) return false;
    RgbPicture p;
    p.width = int(info.canvas_width);
    p.height = int(info.canvas_height);
    compose(canvas, size_t(p.width) * size_t(p.height), &p.rgb);
    frames->push_back(std::move(p));
  }
  return true;
}

// The original slots are saved before the watchers replace them, and running is set before the
// decoder exists, so the decoder's first callback already finds this state. The handler catches
// warnings logged in GLib's default domain.
WebpRun::WebpRun() : state_(new State{}) {
  state_->memory = tarvel_memory_image_new(0, 0, tarvel::kBackground);
  state_->write = state_->memory->image.write;
  state_->initialize = state_->memory->image.initialize;
  state_->memory->image.write = watch_write;
  state_->memory->image.initialize = watch_initialize;
  state_->set_orientation = state_->memory->image.set_orientation;
  state_->memory->image.set_orientation = watch_set_orientation;
  running = state_;
  state_->handler =
      g_log_set_handler(nullptr, G_LOG_LEVEL_WARNING, capture_warning, &state_->seen.warnings);
  state_->decoder = tarvel_webp_new(&state_->memory->image);
}

WebpRun::~WebpRun() {
  // The decoder is released before the memory image, so none of its callbacks can reach freed
  // pixels.
  g_object_unref(state_->decoder);
  g_log_remove_handler(nullptr, state_->handler);
  tarvel_memory_image_free(state_->memory);
  running = nullptr;
  delete state_;
}

void WebpRun::feed(const Bytes& data, size_t from, size_t to, size_t chunk) {
  to = std::min(to, data.size());
  // A chunk of 0 means a single write of the whole range. The max with 1 keeps step above zero
  // when the range is empty. From 0 to 600 with chunk 256 writes 256, 256 and 88 bytes.
  const size_t step = chunk == 0 ? std::max<size_t>(to - from, 1) : chunk;
  for (size_t at = from; at < to; at += step)
    tarvel_bytesink_write(state_->decoder, data.data() + at, gint(std::min(step, to - at)));
}

void WebpRun::close() {
  tarvel_bytesink_close(state_->decoder);
}

// Dispatches pending work in the default main context without blocking, until nothing is left to
// dispatch.
void WebpRun::pause() {
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
}

TarvelWebp* WebpRun::decoder() const {
  return TARVEL_WEBP(state_->decoder);
}

Decoded WebpRun::result(bool with_picture) const {
  Decoded out = state_->seen;
  out.state = decoder()->state;
  out.in_place = decoder()->in_place;
  TarvelMemoryImage* memory = state_->memory;
  // The memory image is flattened before its pixels are copied, and nothing is copied when no
  // picture was announced or none was asked for.
  if (memory->pixels != nullptr && with_picture) {
    tarvel_memory_image_flatten(memory);
    out.picture.width = memory->image.display_width;
    out.picture.height = memory->image.display_height;
    out.picture.rgb.assign(memory->pixels, memory->pixels + memory->pixels_size);
  }
  return out;
}

// Feeds data up to length (clipped to its size) in chunk-sized writes; without close, the result
// shows the decoder as the input left it.
Decoded decode_webp(const Bytes& data, size_t chunk, size_t length, bool close) {
  WebpRun run;
  run.feed(data, 0, length, chunk);
  if (close) run.close();
  return run.result();
}
