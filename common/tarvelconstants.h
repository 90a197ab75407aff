// Values that several programs must agree on.
#pragma once

#include <cstddef>

namespace tarvel {

// The viewer's background, 0xRRGGBB: transparent pixels show in it, and the headless
// decoder uses it so that its pictures match the window's.
inline constexpr int kBackground = 0xD6D6D6;

// Standard input is read in pieces of at most this many bytes, one per readable
// event, so that every piece is on screen before the next is read.
inline constexpr std::size_t kReadSize = 256;

}  // namespace tarvel
