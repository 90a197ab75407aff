#include "tarvellevels.h"

#include <sys/mman.h>

#include <algorithm>

#include "tarvelimage.h"

#ifdef __SSE2__
#include <emmintrin.h>
#endif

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

// Output pixels 0 .. pairs - 1 of a level row from source rows a and b: each the
// average4 of its 2 x 2 block. Four at a time where the processor has SSE2 (every
// x86-64 does), with the same rounding; the rest one by one.
void average_blocks(const guint32* a, const guint32* b, guint32* out, int pairs) {
  int x = 0;
#ifdef __SSE2__
  const __m128i zero = _mm_setzero_si128();
  const __m128i two = _mm_set1_epi16(2);
  auto load = [](const guint32* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); };
  for (; x + 4 <= pairs; x += 4) {
    const __m128i a0 = load(a + 2 * x), a1 = load(a + 2 * x + 4);
    const __m128i b0 = load(b + 2 * x), b1 = load(b + 2 * x + 4);
    // Column sums of the two rows, a 16-bit lane per channel: two pixels a register.
    const __m128i s0 = _mm_add_epi16(_mm_unpacklo_epi8(a0, zero), _mm_unpacklo_epi8(b0, zero));
    const __m128i s1 = _mm_add_epi16(_mm_unpackhi_epi8(a0, zero), _mm_unpackhi_epi8(b0, zero));
    const __m128i s2 = _mm_add_epi16(_mm_unpacklo_epi8(a1, zero), _mm_unpacklo_epi8(b1, zero));
    const __m128i s3 = _mm_add_epi16(_mm_unpackhi_epi8(a1, zero), _mm_unpackhi_epi8(b1, zero));
    // Each pixel pair added up: outputs 0 and 1, then 2 and 3.
    __m128i h01 = _mm_add_epi16(_mm_unpacklo_epi64(s0, s1), _mm_unpackhi_epi64(s0, s1));
    __m128i h23 = _mm_add_epi16(_mm_unpacklo_epi64(s2, s3), _mm_unpackhi_epi64(s2, s3));
    h01 = _mm_srli_epi16(_mm_add_epi16(h01, two), 2);
    h23 = _mm_srli_epi16(_mm_add_epi16(h23, two), 2);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + x), _mm_packus_epi16(h01, h23));
  }
#endif
  for (; x < pairs; ++x) out[x] = average4(a[2 * x], a[2 * x + 1], b[2 * x], b[2 * x + 1]);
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
  by_columns_ = false;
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
  if (mapped_size_ >= (gsize(2) << 20) && !by_columns_) madvise(mem, mapped_size_, MADV_HUGEPAGE);
#endif
  mapped_ = mem;
  auto* at = static_cast<guint32*>(mem);
  for (Level& level : levels_) {
    level.level.pixels = at;
    at += gsize(level.level.width) * gsize(level.level.height);
  }
  return true;
}

void ReducedCopies::mark(Level& level, int first, int end, int x_first, int x_end) {
  first = std::max(first, 0);
  end = std::min(end, level.level.height);
  x_first = std::max(x_first, 0);
  x_end = std::min(x_end, level.level.width);
  if (first >= end || x_first >= x_end) return;
  std::fill(level.dirty.begin() + first, level.dirty.begin() + end, 1);
  if (level.dirty_first == level.dirty_end) {
    level.dirty_first = first;
    level.dirty_end = end;
    level.columns_first = x_first;
    level.columns_end = x_end;
  } else {
    level.dirty_first = std::min(level.dirty_first, first);
    level.dirty_end = std::max(level.dirty_end, end);
    level.columns_first = std::min(level.columns_first, x_first);
    level.columns_end = std::max(level.columns_end, x_end);
  }
}

// Picture rows 2y and 2y + 1 make row y of the next level, columns 2x and 2x + 1
// its column x.
void ReducedCopies::touch(int first, int end, int x_first, int x_end) {
  if (levels_.empty() || first >= end || x_first >= x_end) return;
  // A column crosses every row of every level: in huge pages, it would make them
  // all resident, as it would the picture.
  if (x_end != G_MAXINT && !by_columns_) {
    by_columns_ = true;
    if (mapped_) tarvel_picture_pages_for_columns(mapped_, mapped_size_);
  }
  mark(levels_[0], first / 2, (end - 1) / 2 + 1, x_first / 2, (x_end - 1) / 2 + 1);
}

const guint32* ReducedCopies::source_row(const PictureLevel& above, int y,
                                         std::vector<guint32>& scratch) {
  const guint32 fill = above.fill[y];
  if (fill == 0) return above.row(y);
  scratch.assign(gsize(above.width), fill & 0xFFFFFFu);
  return scratch.data();
}

void ReducedCopies::compute_row(const PictureLevel& above, PictureLevel& out, int y, int x_first,
                                int x_end) {
  // An odd last row or column stands alone: the block average of what there is.
  const int a = 2 * y;
  const int b = std::min(a + 1, above.height - 1);
  const guint32 fill_a = above.fill[a], fill_b = above.fill[b];
  if (fill_a != 0 && fill_b != 0) {
    out.fill[y] = kRowFilled | average2(fill_a, fill_b);
    return;
  }
  // A row that was one colour has no pixels outside the columns that changed.
  if (out.fill[y] != 0) {
    x_first = 0;
    x_end = out.width;
  }
  const guint32* ra = source_row(above, a, scratch_a_);
  const guint32* rb = source_row(above, b, scratch_b_);
  guint32* o = out.row(y);
  const int pairs = above.width / 2;
  if (x_first < std::min(x_end, pairs))
    average_blocks(ra + 2 * x_first, rb + 2 * x_first, o + x_first,
                   std::min(x_end, pairs) - x_first);
  if (above.width % 2 != 0 && x_end > pairs) {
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
    // Only the columns that changed are computed: a column down a turned picture
    // would otherwise remake, and make resident, every row of every level.
    const int x_first = here.columns_first, x_end = here.columns_end;
    for (int y = here.dirty_first; y < here.dirty_end; ++y) {
      if (!here.dirty[gsize(y)]) continue;
      compute_row(above, here.level, y, x_first, x_end);
      here.dirty[gsize(y)] = 0;
      if (below) mark(*below, y / 2, y / 2 + 1, x_first / 2, (x_end - 1) / 2 + 1);
    }
    here.dirty_first = here.dirty_end = 0;
    here.columns_first = here.columns_end = 0;
  }
  return true;
}

}  // namespace tarvel
