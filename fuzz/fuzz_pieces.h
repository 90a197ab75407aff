// How the fuzz targets cut an input into writes, as a network delivers it: pieces
// of 1 to `max` bytes drawn from a seed, or everything in one write for seed 0. The
// same seed cuts the same input the same way, so that a finding replays.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>

namespace tarvel_fuzz {

class Pieces {
 public:
  Pieces(uint32_t seed, uint32_t max) : state_(seed | 1), max_(max), whole_(seed == 0) {}

  // The size of the next write, with `left` bytes still to come.
  size_t next(size_t left) { return whole_ ? left : std::min<size_t>(left, 1 + random() % max_); }
  // Whether the input pauses after this write (one time in eight; never when whole).
  bool pause() { return !whole_ && random() % 8 == 0; }

 private:
  uint32_t random() {  // xorshift32
    state_ ^= state_ << 13;
    state_ ^= state_ >> 17;
    state_ ^= state_ << 5;
    return state_;
  }

  uint32_t state_;
  uint32_t max_;
  bool whole_;
};

}  // namespace tarvel_fuzz
