/*
 * Builds GIF byte streams for tests in layers. lzw_codes turns pixel indices into LZW codes;
 * pack_codes writes them least significant bit first at widths that follow a decoder's table;
 * sub_blocks splits the bytes into blocks that each carry a length byte; raster chains all three.
 * GifWriter appends header, screen, extensions, image descriptors and raw bytes to out in whatever
 * order the test calls them, so broken streams are as easy to build as valid ones. The packer
 * reacts only to the codes it is given, so the options chosen for lzw_codes set where the widths
 * change.
 */
#include "gif_builder.h"

#include <algorithm>
#include <map>
#include <stdexcept>

namespace gif_test {

std::vector<int> lzw_codes(const std::vector<uint8_t>& pixels, int min_code_size,
                           const LzwOptions& options) {
  // With min_code_size 2, clear is 4, the end code is 5, and new entries start at 6.
  const int clear = 1 << min_code_size;
  std::vector<int> codes(size_t(options.leading_clears), clear);
  // Single pixels are their own codes and never stored; only strings of two or more pixels get
  // entries.
  std::map<std::pair<int, int>, int> table;  // (prefix code, pixel) -> code
  int next = clear + 2;
  int current = -1;
  for (uint8_t p : pixels) {
    if (p >= clear) throw std::invalid_argument("pixel value too wide for the code size");
    // The first pixel only starts the current string.
    if (current < 0) {
      current = p;
      continue;
    }
    // Extends the current string while the table already knows it.
    auto it = table.find({current, p});
    if (it != table.end()) {
      current = it->second;
      continue;
    }
    // Emits the longest known string, then adds that string plus p as a new entry.
    codes.push_back(current);
    // 4096 is the 12-bit limit. Once full, the encoder either emits a clear and restarts the
    // table, or keeps encoding without adding entries.
    if (next < 4096) {
      table[{current, p}] = next++;
    } else if (options.clear_when_full) {
      codes.push_back(clear);
      table.clear();
      next = clear + 2;
    }
    current = p;
  }
  // Flushes the last string; with no pixels only the leading clears and the end code remain.
  if (current >= 0) codes.push_back(current);
  if (options.end_code) codes.push_back(clear + 1);
  return codes;
}

Packed pack_codes(const std::vector<int>& codes, int min_code_size) {
  const int clear = 1 << min_code_size;
  Packed packed;
  // Starts one bit wider than min_code_size so both clear and end fit.
  int width = min_code_size + 1;
  int next = clear + 2;
  bool first = true;
  uint32_t acc = 0;
  int acc_bits = 0, total_bits = 0;
  for (int code : codes) {
    // Fewer than 8 bits are pending before this, and widths stay at most 12, so acc stays well
    // inside 32 bits.
    acc |= uint32_t(code) << acc_bits;
    acc_bits += width;
    total_bits += width;
    packed.code_end_bit.push_back(total_bits);
    packed.code_width.push_back(width);
    while (acc_bits >= 8) {
      packed.bytes.push_back(uint8_t(acc));
      acc >>= 8;
      acc_bits -= 8;
    }
    // After a clear a decoder resets its width and adds no entry for the next code, which is what
    // first tracks.
    if (code == clear) {
      width = min_code_size + 1;
      next = clear + 2;
      first = true;
    } else if (first) {
      first = false;
    } else if (next < 4096) {
      ++next;
      if (next >= (1 << width) && width < 12) ++width;
    }
  }
  // Flushes the partial last byte, with its high bits zero.
  if (acc_bits > 0) packed.bytes.push_back(uint8_t(acc));
  return packed;
}

Bytes sub_blocks(const Bytes& data, const std::vector<int>& sizes, bool terminator) {
  Bytes out;
  size_t pos = 0, i = 0;
  while (pos < data.size()) {
    // An index past the list reuses the last size; for example, sizes {1, 255} on 300 bytes give
    // blocks of 1, 255 and 44.
    const size_t n =
        std::min<size_t>(size_t(sizes[std::min(i, sizes.size() - 1)]), data.size() - pos);
    out.push_back(uint8_t(n));
    out.insert(out.end(), data.begin() + long(pos), data.begin() + long(pos + n));
    pos += n;
    ++i;
  }
  // The zero-length block ends the data.
  if (terminator) out.push_back(0);
  return out;
}

Bytes raster(const std::vector<uint8_t>& pixels, int min_code_size, const LzwOptions& options,
             const std::vector<int>& sizes) {
  // The LZW minimum code size byte comes before the blocks.
  Bytes out{uint8_t(min_code_size)};
  const Bytes blocks =
      sub_blocks(pack_codes(lzw_codes(pixels, min_code_size, options), min_code_size).bytes, sizes);
  out.insert(out.end(), blocks.begin(), blocks.end());
  return out;
}

std::vector<int> interlace_order(int height) {
  std::vector<int> order;
  // The four interlace passes take every 8th row from 0, every 8th from 4, every 4th from 2 and
  // every 2nd from 1; height 5 gives 0, 4, 2, 1, 3.
  const int start[4] = {0, 4, 2, 1}, step[4] = {8, 8, 4, 2};
  for (int pass = 0; pass < 4; ++pass)
    for (int y = start[pass]; y < height; y += step[pass]) order.push_back(y);
  return order;
}

namespace {
// Little-endian, low byte first, as GIF stores 16-bit fields.
void put16(Bytes& out, int v) {
  out.push_back(uint8_t(v & 0xFF));
  out.push_back(uint8_t((v >> 8) & 0xFF));
}
}  // namespace

GifWriter& GifWriter::screen(int width, int height, const Bytes& palette, int size_bits,
                             int background) {
  put16(out, width);
  put16(out, height);
  // The high bit marks a global colour table, and the low three bits give its size; the colour
  // resolution and sort bits stay 0.
  out.push_back(uint8_t((palette.empty() ? 0 : 0x80) | (size_bits & 7)));
  out.push_back(uint8_t(background));
  // Pixel aspect ratio byte, 0 meaning none given.
  out.push_back(0);
  out.insert(out.end(), palette.begin(), palette.end());
  return *this;
}

// 0x21 introduces an extension; each block gets its length byte, and a zero byte ends the
// extension.
GifWriter& GifWriter::extension(uint8_t label, const std::vector<Bytes>& blocks) {
  out.push_back(0x21);
  out.push_back(label);
  for (const Bytes& b : blocks) {
    out.push_back(uint8_t(b.size()));
    out.insert(out.end(), b.begin(), b.end());
  }
  out.push_back(0);
  return *this;
}

GifWriter& GifWriter::graphic_control(int transparent) {
  return graphic_control(transparent, 0, 0);
}

GifWriter& GifWriter::graphic_control(int transparent, int disposal, int delay) {
  // Disposal goes in bits 2 to 4 and the transparency flag in bit 0; the index byte is written as
  // 0 when transparent is negative.
  const uint8_t flags = uint8_t((disposal & 7) << 2 | (transparent >= 0 ? 1 : 0));
  return extension(0xF9, {{flags, uint8_t(delay & 0xFF), uint8_t((delay >> 8) & 0xFF),
                           uint8_t(std::max(transparent, 0))}});
}

GifWriter& GifWriter::loop(int count) {
  const char* id = "NETSCAPE2.0";
  // The 11-byte application identifier, then a sub-block of 1 followed by the little-endian count.
  return extension(0xFF,
                   {Bytes(id, id + 11), {1, uint8_t(count & 0xFF), uint8_t((count >> 8) & 0xFF)}});
}

GifWriter& GifWriter::image(int left, int top, int width, int height, bool interlaced,
                            const Bytes& local_palette, int local_size_bits) {
  // 0x2C is the image separator.
  out.push_back(0x2C);
  put16(out, left);
  put16(out, top);
  put16(out, width);
  put16(out, height);
  // 0x80 marks a local colour table and 0x40 marks interlacing.
  out.push_back(uint8_t((local_palette.empty() ? 0 : 0x80) | (interlaced ? 0x40 : 0) |
                        (local_size_bits & 7)));
  out.insert(out.end(), local_palette.begin(), local_palette.end());
  return *this;
}

GifWriter& GifWriter::append(const Bytes& bytes) {
  out.insert(out.end(), bytes.begin(), bytes.end());
  return *this;
}

Bytes test_palette(int entries, int seed) {
  Bytes p;
  for (int i = 0; i < entries; ++i) {
    // Channels are derived from i and seed; entry 0 with seed 0 is 3, 7, 255.
    p.push_back(uint8_t(17 * i + 3 + seed));
    p.push_back(uint8_t(101 * i + 7 + seed));
    p.push_back(uint8_t(255 - i));
  }
  return p;
}

}  // namespace gif_test
