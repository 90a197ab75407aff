// Builds GIF test streams with full control over codes and sub-block splits: an LZW
// encoder that yields codes, a packer that widens codes exactly as a decoder's table
// grows, and a writer for the block structure around them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace gif_test {

using Bytes = std::vector<uint8_t>;

struct LzwOptions {
  int leading_clears = 1;       // clear codes before the first data code
  bool clear_when_full = true;  // else the table fills to 4095 and codes stay 12 bits
  bool end_code = true;         // finish with the end code
};

// Codes for the pixel values (each below 1 << min_code_size).
std::vector<int> lzw_codes(const std::vector<uint8_t>& pixels, int min_code_size,
                           const LzwOptions& options = {});

struct Packed {
  Bytes bytes;
  std::vector<int> code_end_bit;  // bit position just after each code
  std::vector<int> code_width;    // width each code was written with
};
// Packs codes least significant bit first, growing the width as the decoder's table
// grows: one entry per code except the first after a clear, the width going up when
// the next free entry reaches 1 << width, at most 12 bits.
Packed pack_codes(const std::vector<int>& codes, int min_code_size);

// Splits data into sub-blocks of the given sizes (the last size repeats), then the
// terminator unless told not to.
Bytes sub_blocks(const Bytes& data, const std::vector<int>& sizes = {255}, bool terminator = true);

// Raster: min code size byte then sub-blocks.
Bytes raster(const std::vector<uint8_t>& pixels, int min_code_size, const LzwOptions& options = {},
             const std::vector<int>& sizes = {255});

// Row order of an interlaced image of the given height.
std::vector<int> interlace_order(int height);

// A whole stream, assembled piece by piece.
struct GifWriter {
  Bytes out;
  explicit GifWriter(const char* signature = "GIF89a") { out.assign(signature, signature + 6); }
  // Global colour table of 2 << size_bits entries when palette is not empty.
  GifWriter& screen(int width, int height, const Bytes& palette = {}, int size_bits = 0,
                    int background = 0);
  GifWriter& extension(uint8_t label, const std::vector<Bytes>& blocks);
  GifWriter& graphic_control(int transparent);  // -1: flag clear
  // With a disposal method (0-7, as the stream numbers them) and a delay in 1/100 s.
  GifWriter& graphic_control(int transparent, int disposal, int delay);
  // The looping application block: the animation repeats `count` times (0: for ever).
  GifWriter& loop(int count);
  GifWriter& image(int left, int top, int width, int height, bool interlaced = false,
                   const Bytes& local_palette = {}, int local_size_bits = 0);
  GifWriter& append(const Bytes& bytes);
  GifWriter& trailer() {
    out.push_back(0x3B);
    return *this;
  }
};

// A palette of n entries whose colours differ from each other and from black.
Bytes test_palette(int entries, int seed = 0);

}  // namespace gif_test
