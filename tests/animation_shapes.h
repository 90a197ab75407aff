// Animations whose frames declare far more than their data draw: the shapes a hostile
// sender would pick to make a looping animation, or a frame asked for by number, cost
// what the frames declare rather than what they change.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace animation_shapes {

using Bytes = std::vector<uint8_t>;

struct Shape {
  std::string name;
  Bytes bytes;
  int frames = 0;
  int width = 0, height = 0;  // the screen
};

// A 4096 x 4096 screen, a 1 x 1 frame, then `empty_frames` whole-screen frames of empty
// image data, each put back as it was (restore_previous) or cleared, delay 0, looping.
Shape gif_storm(bool restore_previous, int empty_frames = 20000);
// A 4096 x 4096 screen with two 1 x 1 frames of different colours, looping for ever:
// 85 bytes.
Shape gif_pair();
// A 1024 x 1024 screen that a first frame covers, then `frames` frames of empty data
// over all of it but its edge columns, each cleared to the background, delay 0.
Shape gif_inner_clears(int frames = 2000);
// A 2896 x 2896 canvas with `frames` frames each a lossless picture of one colour over
// all of it (some 44 bytes a frame), looping; half transparent and blended when asked.
Shape webp_flat(bool half_transparent, int frames = 20000);

}  // namespace animation_shapes
