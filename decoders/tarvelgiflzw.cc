// The LZW stage of the GIF decoder: data sub-blocks, the bit reader that assembles
// codes across them, and the string-table expander. All state lives in the
// TarvelGif object, and only whole sub-blocks are ever taken from the input, so
// decoding resumes exactly where it stopped when more bytes arrive.
#include <algorithm>
#include <cstring>

#include "tarvelgif.h"
#include "tarvelgifcheck.h"

// The string table in the form the fast path writes it. A string is cut into pieces
// of eight bytes from its start; an entry keeps its last piece (1 to 8 bytes, the
// rest zero) and the entry whose string is everything before that piece. So any
// string goes out as one 8-byte store per piece, where a walk down the prefix chain
// would take a load and a store per byte.
struct _TarvelGifStrings {
  guint64 tail[TARVEL_GIF_TABLE_SIZE];  // the last piece, its first byte lowest
  guint32 meta[TARVEL_GIF_TABLE_SIZE];  // length - 1, the entry before the last piece
                                        // and the first byte (see kLenMask below)
};

namespace {

constexpr int kTable = TARVEL_GIF_TABLE_SIZE;
constexpr int kStack = TARVEL_GIF_STACK_SIZE;

// Widest minimum code size whose codes (one bit wider) fit the 12-bit tables.
constexpr int kMaxMinBits = 11;

// Fields of an entry's meta word. Entry e holds a string of at most e - clear_code
// bytes, fewer than 4095, so the length less one fits twelve bits, never carries into
// the field above it, and is never 0xFFF.
constexpr guint32 kLenMask = 0xFFF;  // bits 0-11: length - 1
constexpr int kHeadShift = 12;       // bits 12-23: the entry before the last piece
constexpr guint32 kHeadMask = 0xFFFu << kHeadShift;
constexpr int kFirstShift = 24;  // bits 24-31: the first byte
constexpr int kPiece = 8;
// The meta word of the clear and end codes: no string has length - 1 = 0xFFF, so one
// comparison tells them from the strings.
constexpr guint32 kNotAString = 0xFFFFFFFF;

using Strings = _TarvelGifStrings;

void store_piece(guchar* dest, guint64 piece) {
  piece = GUINT64_TO_LE(piece);
  std::memcpy(dest, &piece, sizeof piece);
}

// Entry next becomes the string of prev followed by byte f, in both forms of the table.
inline void add_string(guint16* prefix, guint16* suffix, Strings* s, guint32 next, guint32 prev,
                       guint32 f) {
  prefix[next] = guint16(prev);
  suffix[next] = guint16(f);
  const guint32 pm = s->meta[prev];
  const guint32 used = (pm + 1) & (kPiece - 1);  // bytes in prev's last piece; 0: it is full
  if (used != 0) {
    s->tail[next] = s->tail[prev] | guint64(f) << (8 * used);
    s->meta[next] = pm + 1;
  } else {
    s->tail[next] = guint64(f);
    s->meta[next] = ((pm + 1) & ~kHeadMask) | guint32(prev) << kHeadShift;
  }
}

// Writes the string of code at out, last piece first; returns its length. Needs room
// for whole pieces: the length rounded up to a multiple of eight. The bytes past the
// string's end are scratch.
inline int put_string(const Strings* s, guint32 code, guchar* out) {
  guint32 m = s->meta[code];
  const int last = int(m & kLenMask);
  guchar* q = out + (last & ~(kPiece - 1));
  store_piece(q, s->tail[code]);
  while (q != out) {
    const guint32 head = (m & kHeadMask) >> kHeadShift;
    m = s->meta[head];
    q -= kPiece;
    store_piece(q, s->tail[head]);
  }
  return last + 1;
}

// From here on entries at and above next_code must read as empty strings (prefix 0,
// suffix 0), as after initialisation: the expander's malformed-data paths can reach
// them. A clear code does not wipe the table at once; well-formed data never look
// past next_code, so only a table that turns odd pays for it.
void forget_stale_entries(TarvelGif* gif) {
  if (!gif->table_stale) return;
  const int from = gif->next_code;
  std::memset(gif->prefix + from, 0, sizeof(gif->prefix[0]) * (kTable - from));
  std::memset(gif->suffix + from, 0, sizeof(gif->suffix[0]) * (kTable - from));
  gif->table_stale = 0;
}

void reset_table(TarvelGif* gif) {
  const int clear = gif->clear_code;
  if (gif->next_code > clear + 2) gif->table_stale = 1;
  gif->code_width = std::min(gif->lzw_min_bits, kMaxMinBits) + 1;
  gif->code_limit = 2 * clear;
  gif->next_code = clear + 2;
  gif->pending_top = 0;
}

// After a clear code or at the start, the first code is handed out as it is. Only a
// literal starts a table whose entries are all plain strings (see lzw_fast).
void take_first_code(TarvelGif* gif, int code) {
  gif->first_pixel = gif->prev_code = code;
  gif->lzw_fast = code < gif->clear_code;
  if (!gif->lzw_fast) forget_stale_entries(gif);
}

// Expands one code that has just been read (it is 0 or more) and returns the first
// pixel of its string, leaving the rest on the stack; or -1 / -2 as lzw_read does.
int expand(TarvelGif* gif, int code, const guchar** in, int* remaining) {
  const int clear = gif->clear_code;
  if (code == clear || gif->first_pixel < 0) {
    if (code == clear) reset_table(gif);
    // Clear codes in a row are valid GIF: each one only starts the table afresh, and
    // the first other code is the new table's first. Handing a clear code out as a
    // pixel would put a stray pixel into well-formed images. The code after a clear
    // may also arrive only with a later sub-block (first_pixel is negative meanwhile).
    while (code == clear) {
      code = tarvel_gif_get_code(gif, in, remaining);
      if (code < 0) {
        gif->first_pixel = gif->prev_code = -1;
        return code;
      }
    }
    take_first_code(gif, code);
    return code;
  }
  if (code == gif->end_code) {
    if (!gif->end_of_data) {
      guchar scratch[256];
      int len;
      while ((len = tarvel_gif_get_data_block(in, remaining, scratch)) > 0) {
      }
      // The stream decoder reads on after a frame's data: it must know whether the
      // terminator has gone already.
      if (len == 0) gif->end_of_data = 1;
    }
    return -2;
  }

  const int incoming = code;
  guint16* stack = gif->pending;
  int top = 0;
  if (code >= gif->next_code) {
    // A code past the next free entry leaves entries whose prefix is not a string
    // yet; the piece form no longer describes them until the next clear code.
    if (code > gif->next_code) {
      gif->lzw_fast = 0;
      forget_stale_entries(gif);
    }
    stack[top++] = guint16(gif->first_pixel);
    code = gif->prev_code;
  }
  while (code >= clear) {
    // Malformed data can chain entries into a loop. No well-formed string is longer
    // than the table, so a chain that fills the stack is a loop: end the image data.
    if (top >= kStack - 1) {
      gif->lzw_broken = 1;
      gif->pending_top = 0;
      return -2;
    }
    TARVEL_GIF_CHECK(code < kTable);
    stack[top++] = gif->suffix[code];
    code = gif->prefix[code];
  }
  gif->first_pixel = gif->suffix[code];
  stack[top++] = guint16(gif->first_pixel);

  const int next = gif->next_code;
  if (next < kTable) {
    if (gif->lzw_fast) {
      add_string(gif->prefix, gif->suffix, gif->strings, guint32(next), guint32(gif->prev_code),
                 guint32(gif->first_pixel));
    } else {
      gif->prefix[next] = guint16(gif->prev_code);
      gif->suffix[next] = guint16(gif->first_pixel);
    }
    gif->next_code = next + 1;
    if (gif->next_code >= gif->code_limit && gif->code_limit < kTable) {
      gif->code_limit <<= 1;
      gif->code_width++;
    }
  }
  gif->prev_code = incoming;
  gif->pending_top = top - 1;
  return stack[top - 1];
}

// The hot path for a table of plain strings: codes are taken straight from the bit
// buffer and each string is written into dest piece by piece, with no stack in
// between. Returns 0 to let the caller look at the state again (dest full, or a clear
// code, end code or odd code went through expand), or -1 / -2.
int fast_run(TarvelGif* gif, const guchar** in, int* remaining, guchar* dest, int max,
             int* written) {
  guchar* out = dest + *written;
  guchar* const end = dest + max;
  // Before here a string of up to eight bytes goes out as one whole piece.
  guchar* const roomy_end = end - std::min(max, kPiece - 1);
  guint32 bit_pos = guint32(gif->bit_pos);
  guint32 width = guint32(gif->code_width);
  guint32 mask = (1u << width) - 1;
  // Codes are taken straight from bit_buf while bit_pos < stop, that is while
  // bit_pos + width < bit_end; at equality the bit reader fetches the next sub-block
  // first, so such a code goes through it.
  guint32 stop = guint32(std::max(gif->bit_end - gif->code_width, 0));
  guint32 next = guint32(gif->next_code);
  guint32 prev = guint32(gif->prev_code);
  // Below this entry, adding one grows neither the width nor past the table.
  guint32 calm = guint32(std::min(gif->code_limit - 1, kTable));
  Strings* const s = gif->strings;
  guint16* const prefix = gif->prefix;
  guint16* const suffix = gif->suffix;
  const guchar* const bits = gif->bit_buf;

  // dest is bytes, so every store could alias the object: work on locals and write
  // them back whenever anything else looks at the object. In a table of plain strings
  // the first pixel of the last string is that string's first byte.
  auto sync = [&] {
    gif->bit_pos = int(bit_pos);
    gif->next_code = int(next);
    gif->prev_code = int(prev);
    gif->first_pixel = int(s->meta[prev] >> kFirstShift);
  };

  while (out < roomy_end) {
    guint32 code;
    if (G_LIKELY(bit_pos < stop)) {
      // At most 7 + 12 bits from bit_pos's byte on; the buffer has room behind its data.
      guint32 v;
      std::memcpy(&v, bits + (bit_pos >> 3), sizeof v);
      code = (GUINT32_FROM_LE(v) >> (bit_pos & 7)) & mask;
      bit_pos += width;
    } else {
      sync();
      const int c = tarvel_gif_get_code(gif, in, remaining);
      bit_pos = guint32(gif->bit_pos);
      if (c < 0) {
        *written = int(out - dest);
        return c;
      }
      code = guint32(c);
      stop = guint32(std::max(gif->bit_end - gif->code_width, 0));
    }
    TARVEL_GIF_CHECK(code < kTable);

    // The string's first byte, which also ends the entry this code adds.
    guint32 f;
    if (G_LIKELY(code < next && s->meta[code] != kNotAString)) {
      f = s->meta[code] >> kFirstShift;
    } else if (code == next) {
      f = s->meta[prev] >> kFirstShift;  // the previous string and its own first byte
    } else {
      // A clear or end code, or a code past the next free entry.
      sync();
      const int v = expand(gif, int(code), in, remaining);
      if (v >= 0) *out++ = guchar(v);
      *written = int(out - dest);
      return v < 0 ? v : 0;
    }

    if (G_LIKELY(next < calm)) {
      add_string(prefix, suffix, s, next, prev, f);
      ++next;
    } else if (next < kTable) {
      add_string(prefix, suffix, s, next, prev, f);
      ++next;
      if (int(next) >= gif->code_limit && gif->code_limit < kTable) {
        gif->code_limit <<= 1;
        gif->code_width++;
        width = guint32(gif->code_width);
        mask = (1u << width) - 1;
        stop = guint32(std::max(gif->bit_end - gif->code_width, 0));
      }
      calm = guint32(std::min(gif->code_limit - 1, kTable));
    }
    prev = code;

    const guint32 m = s->meta[code];
    if (G_LIKELY((m & (kLenMask & ~guint32(kPiece - 1))) == 0)) {  // at most one piece
      store_piece(out, s->tail[code]);
      out += (m & (kPiece - 1)) + 1;
    } else if (end - out > gssize((m & kLenMask) | (kPiece - 1))) {
      out += put_string(s, code, out);
    } else {
      // Too long for the room left: the string goes onto the stack and what fits is
      // handed out now, the rest by later calls.
      guint16* stack = gif->pending;
      int top = 0;
      guint32 c = code;
      while (c >= guint32(gif->clear_code)) {
        TARVEL_GIF_CHECK(top < kStack - 1);
        stack[top++] = suffix[c];
        c = prefix[c];
      }
      stack[top++] = suffix[c];
      while (out < end && top > 0) *out++ = guchar(stack[--top]);
      gif->pending_top = top;
    }
  }
  sync();
  // The last few pixels of dest, with less room than a piece: one at a time.
  int status = 0;
  while (out < end) {
    const int v = tarvel_gif_lzw_read(gif, in, remaining);
    if (v < 0) {
      status = v;
      break;
    }
    *out++ = guchar(v);
  }
  *written = int(out - dest);
  return status;
}

}  // namespace

int tarvel_gif_get_data_block(const guchar** in, int* remaining, guchar* dest) {
  if (*remaining < 1) return -1;
  const int len = (*in)[0];
  if (*remaining < len + 1) return -1;
  std::memcpy(dest, *in + 1, size_t(len));
  *in += len + 1;
  *remaining -= len + 1;
  return len;
}

void tarvel_gif_bits_reset(TarvelGif* gif) {
  gif->bit_pos = 0;
  gif->bit_end = 0;
  gif->end_of_data = 0;
}

int tarvel_gif_get_code(TarvelGif* gif, const guchar** in, int* remaining) {
  const int width = gif->code_width;
  // Equality counts as too few bits: the next sub-block is fetched before the last
  // code of the current one is taken, so the unread bits always lie in the two bytes
  // carried in front of the new data.
  while (gif->bit_pos + width >= gif->bit_end) {
    if (gif->end_of_data) {
      // After the terminator only a whole code still counts; padding bits and the
      // stale bytes behind them are not data.
      if (gif->bit_pos + width <= gif->bit_end) break;
      return -1;
    }
    // Carry only once the whole sub-block is there: a fetch that waits for input
    // and is repeated later must not carry again.
    if (*remaining < 1 || *remaining < 1 + (*in)[0]) return -1;
    if (gif->buf_fill >= 2) {
      gif->bit_buf[0] = gif->bit_buf[gif->buf_fill - 2];
      gif->bit_buf[1] = gif->bit_buf[gif->buf_fill - 1];
    }
    const int len = tarvel_gif_get_data_block(in, remaining, gif->bit_buf + 2);
    if (len == 0) gif->end_of_data = 1;
    gif->buf_fill = len + 2;
    gif->bit_pos = gif->bit_pos - gif->bit_end + 16;
    gif->bit_end = (len + 2) * 8;
    // One-byte sub-blocks can leave fewer bits than a code wider than eight needs:
    // such a code is valid GIF and takes bits from as many sub-blocks as it spans.
  }
  const int pos = gif->bit_pos;
  TARVEL_GIF_CHECK(pos >= 0 && (pos >> 3) + 2 < TARVEL_GIF_BIT_BUF_SIZE);
  const guchar* p = gif->bit_buf + (pos >> 3);
  const guint32 v = guint32(p[0]) | guint32(p[1]) << 8 | guint32(p[2]) << 16;
  gif->bit_pos = pos + width;
  return int((v >> (pos & 7)) & ((1u << width) - 1));
}

void tarvel_gif_lzw_init(TarvelGif* gif) {
  gif->lzw_min_bits = gif->min_code_size;
  // A minimum code size above 11 makes codes wider than 12 bits, which would index
  // past the 4096-entry tables: such data are taken as ending at once. The fields
  // are still set up as for size 11, so nothing reads out of range.
  gif->lzw_broken = gif->lzw_min_bits > kMaxMinBits;
  const int bits = std::min(gif->lzw_min_bits, kMaxMinBits);
  gif->clear_code = 1 << bits;
  gif->end_code = gif->clear_code + 1;
  tarvel_gif_bits_reset(gif);
  gif->awaiting_first = 1;
  gif->first_pixel = 0;
  gif->prev_code = 0;
  gif->lzw_fast = 0;
  if (gif->strings == nullptr) gif->strings = g_new(Strings, 1);
  for (int i = 0; i < gif->clear_code; ++i) {
    gif->prefix[i] = 0;
    gif->suffix[i] = guint16(i);
    gif->strings->tail[i] = guint64(i);
    gif->strings->meta[i] = guint32(i) << kFirstShift;
  }
  const int clear = gif->clear_code;
  gif->strings->meta[clear] = gif->strings->meta[clear + 1] = kNotAString;
  std::memset(gif->prefix + clear, 0, sizeof(gif->prefix[0]) * (kTable - clear));
  std::memset(gif->suffix + clear, 0, sizeof(gif->suffix[0]) * (kTable - clear));
  reset_table(gif);
  gif->table_stale = 0;
}

int tarvel_gif_lzw_read(TarvelGif* gif, const guchar** in, int* remaining) {
  if (gif->lzw_broken) return -2;
  if (gif->awaiting_first) {
    int code;
    do {
      code = tarvel_gif_get_code(gif, in, remaining);
      if (code < 0) return code;
      gif->first_pixel = gif->prev_code = code;
    } while (code == gif->clear_code);
    gif->awaiting_first = 0;
    take_first_code(gif, code);
    return code;
  }
  if (gif->pending_top > 0) return gif->pending[--gif->pending_top];
  const int code = tarvel_gif_get_code(gif, in, remaining);
  if (code < 0) return code;
  return expand(gif, code, in, remaining);
}

int tarvel_gif_lzw_read_run(TarvelGif* gif, const guchar** in, int* remaining, guchar* dest,
                            int max, int* written) {
  int w = 0;
  int status = 0;
  while (w < max) {
    if (gif->pending_top > 0) {
      int top = gif->pending_top;
      const int n = std::min(top, max - w);
      for (int i = 0; i < n; ++i) dest[w++] = guchar(gif->pending[--top]);
      gif->pending_top = top;
      continue;
    }
    if (!gif->lzw_fast || gif->awaiting_first || gif->first_pixel < 0 || gif->lzw_broken) {
      const int v = tarvel_gif_lzw_read(gif, in, remaining);
      if (v < 0) {
        status = v;
        break;
      }
      dest[w++] = guchar(v);
      continue;
    }
    status = fast_run(gif, in, remaining, dest, max, &w);
    if (status < 0) break;
  }
  *written = w;
  return status;
}
