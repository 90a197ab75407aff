/*
 * Builds the streams of the shapes the header declares. GIF shapes come from the test GIF writer.
 * The WebP shape is assembled by hand as RIFF chunks around one lossless picture of a single
 * colour. Each function returns a Shape holding the stream, its frame count and its screen size,
 * which the tests use to bound the compositor's work.
 */
#include "animation_shapes.h"

#include "gif_builder.h"

namespace animation_shapes {

namespace {

constexpr int kGifScreen = 4096;
constexpr int kWebpCanvas = 2896;

// Appends the low `bytes` bytes of v, least significant first; for example, 0x12 over 4 bytes
// gives 12 00 00 00.
void put_le(Bytes* out, uint32_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out->push_back(uint8_t(v >> (8 * i)));
}

void chunk(Bytes* out, const char* tag, const Bytes& payload) {
  out->insert(out->end(), tag, tag + 4);
  put_le(out, uint32_t(payload.size()), 4);
  out->insert(out->end(), payload.begin(), payload.end());
  // An odd payload gets one pad byte so that chunks stay at even offsets; the size field keeps the
  // unpadded length.
  if (payload.size() & 1) out->push_back(0);
}

// A lossless picture of one colour: every prefix code has a single symbol, so that
// no pixel takes a bit.
Bytes flat_lossless(int width, int height, uint32_t argb) {
  Bytes out{0x2F};
  uint32_t acc = 0;
  int bits = 0;
  // Packs n bits of value, lowest first, into acc from bit `bits` upward, and pushes each byte as
  // soon as it fills.
  auto put = [&](uint32_t value, int n) {
    for (int i = 0; i < n; ++i) {
      acc |= ((value >> i) & 1u) << bits;
      if (++bits == 8) {
        out.push_back(uint8_t(acc));
        acc = 0;
        bits = 0;
      }
    }
  };
  const uint32_t alpha = argb >> 24;
  // Width and height are stored minus one in 14 bits each, so 2896 goes in as 2895.
  put(uint32_t(width - 1), 14);
  put(uint32_t(height - 1), 14);
  put(alpha != 255, 1);
  put(0, 3);
  put(0, 3);  // no transform, no colour cache, one group of codes
  // Codes come in the order green, red, blue, alpha, distance; 0xFFC8285A gives 0x28, 0xC8, 0x5A,
  // 0xFF, then 0.
  for (uint32_t symbol : {(argb >> 8) & 255u, (argb >> 16) & 255u, argb & 255u, alpha, 0u}) {
    put(1, 1);  // simple code
    put(0, 1);  // of one symbol
    // A symbol of 0 or 1 fits the one-bit form; any larger symbol takes eight bits.
    if (symbol < 2) {
      put(0, 1);
      put(symbol, 1);
    } else {
      put(1, 1);
      put(symbol, 8);
    }
  }
  // Flushes the last partial byte, whose high bits stay zero.
  if (bits > 0) out.push_back(uint8_t(acc));
  return out;
}

}  // namespace

Shape gif_storm(bool restore_previous, int empty_frames) {
  gif_test::GifWriter g;
  g.screen(kGifScreen, kGifScreen, gif_test::test_palette(2), 0).loop(0);
  // The only frame with real pixel data: one pixel of index 1, kept after it is shown.
  g.graphic_control(-1, 0, 0).image(0, 0, 1, 1).append(gif_test::raster({1}, 2));
  const Bytes empty = {2, 0};  // minimum code size, then the terminator: no codes at all
  for (int i = 0; i < empty_frames; ++i)
    g.graphic_control(-1, restore_previous ? 3 : 2, 0)
        .image(0, 0, kGifScreen, kGifScreen)
        .append(empty);
  // The frame count includes the 1 x 1 first frame.
  return {restore_previous ? "gif storm restored to previous" : "gif storm restored to background",
          g.trailer().out, empty_frames + 1, kGifScreen, kGifScreen};
}

Shape gif_inner_clears(int frames) {
  constexpr int kScreen = 1024;
  gif_test::GifWriter g;
  g.screen(kScreen, kScreen, gif_test::test_palette(2), 0).loop(0);
  g.graphic_control(-1, 0, 0)
      .image(0, 0, kScreen, kScreen)
      .append(gif_test::raster(std::vector<uint8_t>(size_t(kScreen) * kScreen, 1), 2));
  for (int i = 0; i < frames; ++i)
    g.graphic_control(-1, 2, 0).image(1, 0, kScreen - 2, kScreen).append({2, 0});
  return {"gif inner clears", g.trailer().out, frames + 1, kScreen, kScreen};
}

Shape gif_pair() {
  gif_test::GifWriter g;
  g.screen(kGifScreen, kGifScreen, gif_test::test_palette(2), 0).loop(0);
  g.graphic_control(-1, 0, 0).image(0, 0, 1, 1).append(gif_test::raster({1}, 2));
  g.graphic_control(-1, 0, 0).image(0, 0, 1, 1).append(gif_test::raster({0}, 2));
  return {"gif pair", g.trailer().out, 2, kGifScreen, kGifScreen};
}

Shape webp_flat(bool half_transparent, int frames) {
  const Bytes picture =
      flat_lossless(kWebpCanvas, kWebpCanvas, half_transparent ? 0x80C8285Au : 0xFFC8285Au);
  Bytes body = {'W', 'E', 'B', 'P'};
  Bytes vp8x;
  put_le(&vp8x, 0x12, 4);  // animation and alpha
  put_le(&vp8x, kWebpCanvas - 1, 3);
  put_le(&vp8x, kWebpCanvas - 1, 3);
  chunk(&body, "VP8X", vp8x);
  chunk(&body, "ANIM", {0, 0, 0, 0, 0, 0});  // no background colour, looping for ever
  Bytes anmf;
  // The frame's origin is 0,0; then its width and height are each stored minus one.
  put_le(&anmf, 0, 3);
  put_le(&anmf, 0, 3);
  put_le(&anmf, kWebpCanvas - 1, 3);
  put_le(&anmf, kWebpCanvas - 1, 3);
  put_le(&anmf, 0, 3);  // duration
  anmf.push_back(0);    // blended, left as it is
  chunk(&anmf, "VP8L", picture);
  // Every frame repeats the same ANMF payload, so the stream grows by a fixed amount per frame.
  for (int i = 0; i < frames; ++i) chunk(&body, "ANMF", anmf);
  Bytes out = {'R', 'I', 'F', 'F'};
  // The RIFF size counts everything after this field, starting at 'WEBP'.
  put_le(&out, uint32_t(body.size()), 4);
  out.insert(out.end(), body.begin(), body.end());
  return {half_transparent ? "webp flat half transparent" : "webp flat", out, frames, kWebpCanvas,
          kWebpCanvas};
}

}  // namespace animation_shapes
