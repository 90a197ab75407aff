// Small JPEG streams that declare huge pictures and carry next to no data: the
// shapes a hostile sender uses to make a decoder work and allocate for the size
// declared. Written byte by byte (no encoder makes them), so that the tests, the
// end-to-end test and the benchmark all use the same streams without storing any.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace jpeg_bombs {

using Stream = std::vector<uint8_t>;

// Baseline, 4:2:0, restart interval of 65535 MCUs, a scan of nothing but restart
// markers. With signal, the first MCU row holds real data: white (its first
// luminance block sets the DC level, every other block repeats it), after which the
// first interval runs out like the others.
Stream restart_only(int width, int height, bool signal = false);
// The same, with one zero byte of data in every interval: each interval's data run
// out a few MCUs in.
Stream byte_per_interval(int width, int height);
// Arithmetic-coded (sequential), 4:2:0, whose scan holds no data at all.
Stream arithmetic_empty(int width, int height);
// Progressive, 4:2:0, whose first scan is an AC scan of the luminance made of
// end-of-band runs only (32767 blocks per run): complete, and next to nothing.
Stream eob_runs(int width, int height);
// Progressive grayscale: a first scan of end-of-band runs, then `empty` scans with
// no data at all.
Stream empty_scans(int width, int height, int empty);
// A sound progressive grayscale stream of `scans` scans: a DC scan, then each AC
// coefficient in a scan of its own, its 14 bits one scan each (the finest
// progression the format allows, 883 scans). Every coefficient is zero.
Stream finest_progression(int width, int height, int scans);
// Progressive, 4:2:0: the header of the first scan, then the end of the image.
Stream missing_scan(int width, int height);

// The stream with an Exif block right after its start-of-image marker whose
// orientation is `orientation` (6: turned a quarter clockwise, rows shown as columns).
Stream with_orientation(const Stream& jpeg, int orientation);

struct Bomb {
  std::string name;  // usable as a file name, without extension
  int width = 0, height = 0;
  Stream data;
};

// The six shapes of the hostile-input table, in its order, then the end-of-band runs
// turned a quarter by their Exif block.
std::vector<Bomb> hostile_set();

}  // namespace jpeg_bombs
