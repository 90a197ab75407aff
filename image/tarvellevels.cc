#include "tarvellevels.h"

#include <sys/mman.h>

#include <algorithm>

namespace tarvel {

namespace {

// Channel sums of 0x??RRGGBB words, red and blue in one lane pair and green in another,
// so that four pixels add up without one channel spilling into the next.
constexpr guint32 kRedBlue = 0x00FF00FF;
constexpr guint32 kGreen = 0x0000FF00;

guint32 average4(guint32 a, guint32 b, guint32 c, guint32 d) {
  const guint32 rb = (a & kRedBlue) + (b & kRedBlue) + (c & kRedBlue) + (d & kRedBlue) + 0x00020002;
  const guint32 g = (a & kGreen) + (b & kGreen) + (c & kGreen) + (d & kGreen) + 0x00000200;
  return ((rb >> 2) & kRedBlue) | ((g >> 2) & kGreen);
}

// The same as average4(a, a, b, b): two rows of one colour each halve to one colour.
guint32 average2(guint32 a, guint32 b) {
  const guint32 rb = (a & kRedBlue) + (b & kRedBlue) + 0x00010001;
  const guint32 g = (a & kGreen) + (b & kGreen) + 0x00000100;
  return ((rb >> 1) & kRedBlue) | ((g >> 1) & kGreen);
}

int halve(int n) {
  return (n + 1) / 2;
}

}  // namespace

ReducedCopies::~ReducedCopies() {
  if (mapped_) munmap(mapped_, mapped_size_);
}

void ReducedCopies::reset(int width, int height) {
  if (mapped_) munmap(mapped_, mapped_size_);
  mapped_ = nullptr;
  mapped_size_ = 0;
  levels_.clear();
  scratch_a_.clear();
  scratch_b_.clear();
  if (width <= 0 || height <= 0) return;
  int w = width, h = height;
  while (w > 1 || h > 1) {
    w = halve(w);
    h = halve(h);
    Level& level = levels_.emplace_back();
    level.level.width = w;
    level.level.height = h;
    level.fill.assign(gsize(h), 0);
    level.dirty.assign(gsize(h), 0);
    level.level.fill = level.fill.data();
    mapped_size_ += gsize(w) * gsize(h) * 4;
  }
  // Every row of the picture is as it will be drawn from now on: never written, black.
  // Level pages start zeroed, which is the same black, so nothing is marked yet.
}

// One mapping for all levels: zeroed pages that are only touched as rows are computed,
// and no commitment of memory for the parts of a huge picture that never get pixels.
bool ReducedCopies::map_pixels() {
  if (mapped_) return true;
  if (levels_.empty()) return false;
  void* mem = mmap(nullptr, mapped_size_, PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (mem == MAP_FAILED) return false;
#ifdef MADV_HUGEPAGE
  if (mapped_size_ >= (gsize(2) << 20)) madvise(mem, mapped_size_, MADV_HUGEPAGE);
#endif
  mapped_ = mem;
  auto* at = static_cast<guint32*>(mem);
  for (Level& level : levels_) {
    level.level.pixels = at;
    at += gsize(level.level.width) * gsize(level.level.height);
  }
  return true;
}

void ReducedCopies::mark(Level& level, int first, int end) {
  first = std::max(first, 0);
  end = std::min(end, level.level.height);
  if (first >= end) return;
  std::fill(level.dirty.begin() + first, level.dirty.begin() + end, 1);
  if (level.dirty_first == level.dirty_end) {
    level.dirty_first = first;
    level.dirty_end = end;
  } else {
    level.dirty_first = std::min(level.dirty_first, first);
    level.dirty_end = std::max(level.dirty_end, end);
  }
}

void ReducedCopies::touch(int first, int end) {
  if (levels_.empty() || first >= end) return;
  // Picture rows 2y and 2y + 1 make row y of the first level.
  mark(levels_[0], first / 2, (end - 1) / 2 + 1);
}

const guint32* ReducedCopies::source_row(const PictureLevel& above, int y,
                                         std::vector<guint32>& scratch) {
  const guint32 fill = above.fill[y];
  if (fill == 0) return above.row(y);
  scratch.assign(gsize(above.width), fill & 0xFFFFFFu);
  return scratch.data();
}

void ReducedCopies::compute_row(const PictureLevel& above, PictureLevel& out, int y) {
  // An odd last row or column stands alone: the block average of what there is.
  const int a = 2 * y;
  const int b = std::min(a + 1, above.height - 1);
  const guint32 fill_a = above.fill[a], fill_b = above.fill[b];
  if (fill_a != 0 && fill_b != 0) {
    out.fill[y] = kRowFilled | average2(fill_a, fill_b);
    return;
  }
  const guint32* ra = source_row(above, a, scratch_a_);
  const guint32* rb = source_row(above, b, scratch_b_);
  guint32* o = out.row(y);
  const int pairs = above.width / 2;
  for (int x = 0; x < pairs; ++x)
    o[x] = average4(ra[2 * x], ra[2 * x + 1], rb[2 * x], rb[2 * x + 1]);
  if (above.width % 2 != 0) {
    const int last = above.width - 1;
    o[pairs] = average2(ra[last], rb[last]);
  }
  out.fill[y] = 0;
}

bool ReducedCopies::update(const PictureLevel& picture, int level) {
  level = std::min(level, count());
  if (level <= 0) return true;
  if (!map_pixels()) return false;
  for (int k = 1; k <= level; ++k) {
    const PictureLevel& above = k == 1 ? picture : levels_[gsize(k) - 2].level;
    Level& here = levels_[gsize(k) - 1];
    Level* below = k < count() ? &levels_[gsize(k)] : nullptr;
    for (int y = here.dirty_first; y < here.dirty_end; ++y) {
      if (!here.dirty[gsize(y)]) continue;
      compute_row(above, here.level, y);
      here.dirty[gsize(y)] = 0;
      if (below) mark(*below, y / 2, y / 2 + 1);
    }
    here.dirty_first = here.dirty_end = 0;
  }
  return true;
}

}  // namespace tarvel
