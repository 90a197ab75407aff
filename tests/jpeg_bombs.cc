#include "jpeg_bombs.h"

#include <algorithm>
#include <initializer_list>
#include <utility>

namespace jpeg_bombs {
namespace {

// Marker codes, by name.
constexpr uint8_t kSOI = 0xD8, kEOI = 0xD9, kSOS = 0xDA, kDQT = 0xDB, kDHT = 0xC4, kDRI = 0xDD;
constexpr uint8_t kSOF0 = 0xC0, kSOF2 = 0xC2, kSOF9 = 0xC9, kRST0 = 0xD0, kAPP1 = 0xE1;

struct Component {
  int id, h, v;
};

class Writer {
 public:
  void marker(uint8_t code) {
    flush();
    out_.push_back(0xFF);
    out_.push_back(code);
  }
  // A marker segment: code, length (itself included), body.
  void segment(uint8_t code, const Stream& body) {
    marker(code);
    const size_t length = body.size() + 2;
    out_.push_back(uint8_t(length >> 8));
    out_.push_back(uint8_t(length));
    out_.insert(out_.end(), body.begin(), body.end());
  }
  // Entropy-coded bits, most significant first; a 0xFF byte is followed by a stuffed 0.
  void bits(uint32_t value, int count) {
    for (int i = count - 1; i >= 0; --i) {
      byte_ = uint8_t(byte_ << 1 | ((value >> i) & 1));
      if (++filled_ == 8) put_byte();
    }
  }
  Stream take() {
    flush();
    return std::move(out_);
  }

 private:
  void put_byte() {
    out_.push_back(byte_);
    if (byte_ == 0xFF) out_.push_back(0);
    byte_ = 0;
    filled_ = 0;
  }
  // Pads a partial byte with one bits, as encoders do.
  void flush() {
    if (filled_ > 0) bits(0xFF, 8 - filled_);
  }

  Stream out_;
  uint8_t byte_ = 0;
  int filled_ = 0;
};

Stream u16(int v) {
  return {uint8_t(v >> 8), uint8_t(v)};
}

Stream cat(std::initializer_list<Stream> parts) {
  Stream all;
  for (const Stream& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

const std::vector<Component> kYcc420 = {{1, 2, 2}, {2, 1, 1}, {3, 1, 1}};
const std::vector<Component> kGray = {{1, 1, 1}};

void start(Writer& w, uint8_t sof, int width, int height, const std::vector<Component>& comps) {
  w.marker(kSOI);
  // One table: 8 for the DC coefficient, so that a DC value of 127 is white; 1 elsewhere.
  Stream dqt(65, 1);
  dqt[0] = 0x00;  // 8-bit table 0
  dqt[1] = 8;
  w.segment(kDQT, dqt);
  Stream sof_body = cat({{8}, u16(height), u16(width), {uint8_t(comps.size())}});
  for (const Component& c : comps)
    sof_body.insert(sof_body.end(), {uint8_t(c.id), uint8_t(c.h << 4 | c.v), 0});
  w.segment(sof, sof_body);
}

// Huffman table `id` of class 0 (DC) or 1 (AC): symbols in order of their codes,
// each with its code length (lengths not decreasing).
void huffman(Writer& w, int table_class, int id,
             const std::vector<std::pair<int, uint8_t>>& codes) {
  Stream body = {uint8_t(table_class << 4 | id)};
  Stream counts(16, 0);
  for (const auto& [length, symbol] : codes) counts[size_t(length - 1)]++;
  body.insert(body.end(), counts.begin(), counts.end());
  for (const auto& [length, symbol] : codes) body.push_back(symbol);
  w.segment(kDHT, body);
}

// A scan of the given components, each with DC and AC table 0.
void scan(Writer& w, const std::vector<Component>& comps, int ss, int se, int ah = 0, int al = 0) {
  Stream body = {uint8_t(comps.size())};
  for (const Component& c : comps) body.insert(body.end(), {uint8_t(c.id), 0x00});
  body.insert(body.end(), {uint8_t(ss), uint8_t(se), uint8_t(ah << 4 | al)});
  w.segment(kSOS, body);
}

int ceil_div(int a, int b) {
  return (a + b - 1) / b;
}

constexpr int kInterval = 65535;  // MCUs per restart interval, the most there can be

// A baseline 4:2:0 stream with restart intervals; `interval_data` writes the data
// of interval i.
template <typename IntervalData>
Stream baseline_with_restarts(int width, int height, IntervalData interval_data) {
  Writer w;
  start(w, kSOF0, width, height, kYcc420);
  // DC: category 0 as "0", category 7 as "10". AC: end of block as "0".
  huffman(w, 0, 0, {{1, 0x00}, {2, 0x07}});
  huffman(w, 1, 0, {{1, 0x00}});
  w.segment(kDRI, u16(kInterval));
  scan(w, kYcc420, 0, 63);
  const long long mcus = (long long)ceil_div(width, 16) * ceil_div(height, 16);
  const long long intervals = (mcus + kInterval - 1) / kInterval;
  for (long long i = 0; i < intervals; ++i) {
    if (i > 0) w.marker(uint8_t(kRST0 + (i - 1) % 8));
    interval_data(w, i);
  }
  w.marker(kEOI);
  return w.take();
}

}  // namespace

Stream restart_only(int width, int height, bool signal) {
  const int mcus_per_row = ceil_div(width, 16);
  return baseline_with_restarts(width, height, [&](Writer& w, long long i) {
    if (!signal || i > 0) return;
    for (int m = 0; m < mcus_per_row; ++m)
      for (int block = 0; block < 6; ++block) {
        if (m == 0 && block == 0)
          w.bits(0b10'1111111, 9);  // DC difference +127
        else
          w.bits(0, 1);  // no DC difference
        w.bits(0, 1);    // end of block
      }
  });
}

Stream byte_per_interval(int width, int height) {
  return baseline_with_restarts(width, height, [](Writer& w, long long) { w.bits(0, 8); });
}

Stream arithmetic_empty(int width, int height) {
  Writer w;
  start(w, kSOF9, width, height, kYcc420);
  scan(w, kYcc420, 0, 63);
  w.marker(kEOI);
  return w.take();
}

namespace {

// The AC table of the end-of-band runs: symbol r << 4 says a run of 2^r blocks plus
// r more bits. The longest, r = 14, is coded as "0", the others in five bits.
void eob_run_table(Writer& w) {
  std::vector<std::pair<int, uint8_t>> codes = {{1, 0xE0}};
  for (int r = 0; r < 14; ++r) codes.push_back({5, uint8_t(r << 4)});
  huffman(w, 1, 0, codes);
}

// End-of-band runs covering `blocks` blocks, in runs of 24576 (whose bits hold no
// 0xFF byte, so nothing is stuffed) and one for the rest.
void eob_run_data(Writer& w, long long blocks) {
  constexpr int kRun = 24576;
  while (blocks > 0) {
    const int run = int(std::min<long long>(blocks, kRun));
    int r = 0;
    while ((2 << r) <= run) ++r;
    if (r == 14)
      w.bits(0, 1);
    else
      w.bits(uint32_t(0b10000 + r), 5);
    w.bits(uint32_t(run - (1 << r)), r);
    blocks -= run;
  }
}

}  // namespace

Stream eob_runs(int width, int height) {
  Writer w;
  start(w, kSOF2, width, height, kYcc420);
  eob_run_table(w);
  scan(w, {kYcc420[0]}, 1, 63);
  eob_run_data(w, (long long)ceil_div(width, 8) * ceil_div(height, 8));
  w.marker(kEOI);
  return w.take();
}

Stream empty_scans(int width, int height, int empty) {
  Writer w;
  start(w, kSOF2, width, height, kGray);
  eob_run_table(w);
  scan(w, kGray, 1, 63);
  eob_run_data(w, (long long)ceil_div(width, 8) * ceil_div(height, 8));
  for (int i = 0; i < empty; ++i) scan(w, kGray, 1, 63);
  w.marker(kEOI);
  return w.take();
}

Stream finest_progression(int width, int height, int scans) {
  Writer w;
  start(w, kSOF2, width, height, kGray);
  huffman(w, 0, 0, {{1, 0x00}});
  eob_run_table(w);
  const long long blocks = (long long)ceil_div(width, 8) * ceil_div(height, 8);
  scan(w, kGray, 0, 0);
  for (long long i = 0; i < blocks; ++i) w.bits(0, 1);  // no DC difference
  int made = 1;
  for (int k = 1; k < 64 && made < scans; ++k)
    for (int al = 13; al >= 0 && made < scans; --al, ++made) {
      scan(w, kGray, k, k, al == 13 ? 0 : al + 1, al);
      eob_run_data(w, blocks);
    }
  w.marker(kEOI);
  return w.take();
}

Stream missing_scan(int width, int height) {
  Writer w;
  start(w, kSOF2, width, height, kYcc420);
  huffman(w, 0, 0, {{1, 0x00}});
  scan(w, kYcc420, 0, 0);
  w.marker(kEOI);
  return w.take();
}

Stream with_orientation(const Stream& jpeg, int orientation) {
  // APP1: "Exif\0\0", a big-endian TIFF header, one IFD of one entry (0x0112, a SHORT).
  const Stream exif = cat({{'E', 'x', 'i', 'f', 0, 0, 'M', 'M', 0, 42},
                           {0, 0, 0, 8},
                           u16(1),
                           u16(0x0112),
                           u16(3),
                           {0, 0, 0, 1},
                           u16(orientation),
                           u16(0),
                           {0, 0, 0, 0}});
  Writer w;
  w.marker(kSOI);
  w.segment(kAPP1, exif);
  Stream out = w.take();
  out.insert(out.end(), jpeg.begin() + 2, jpeg.end());  // after its own SOI
  return out;
}

std::vector<Bomb> hostile_set() {
  return {
      {"restart-30000", 30000, 30000, restart_only(30000, 30000)},
      {"restart-65500", 65500, 65500, restart_only(65500, 65500)},
      {"arith-30000", 30000, 30000, arithmetic_empty(30000, 30000)},
      {"arith-65500", 65500, 65500, arithmetic_empty(65500, 65500)},
      {"eobruns-26000", 26000, 26000, eob_runs(26000, 26000)},
      {"scans-4000x8000", 4000, 8000, empty_scans(4000, 8000, 8001)},
      {"eobruns-26000-turned", 26000, 26000, with_orientation(eob_runs(26000, 26000), 6)},
  };
}

}  // namespace jpeg_bombs
