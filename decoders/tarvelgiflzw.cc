// The LZW stage of the GIF decoder: data sub-blocks, the bit reader that assembles
// codes across them, and the string-table expander. All state lives in the
// TarvelGif object, and only whole sub-blocks are ever taken from the input, so
// decoding resumes exactly where it stopped when more bytes arrive.
#include <algorithm>
#include <cstring>

#include "tarvelgif.h"
#include "tarvelgifcheck.h"

namespace {

constexpr int kTable = TARVEL_GIF_TABLE_SIZE;
constexpr int kStack = TARVEL_GIF_STACK_SIZE;

// Widest minimum code size whose codes (one bit wider) fit the 12-bit tables.
constexpr int kMaxMinBits = 11;

void reset_table(TarvelGif* gif) {
  const int clear = gif->clear_code;
  std::memset(gif->prefix + clear, 0, sizeof(gif->prefix[0]) * (kTable - clear));
  std::memset(gif->suffix + clear, 0, sizeof(gif->suffix[0]) * (kTable - clear));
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
      while (tarvel_gif_get_data_block(in, remaining, scratch) > 0) {
      }
    }
    return -2;
  }

  const int incoming = code;
  guint16* stack = gif->pending;
  int top = 0;
  if (code >= gif->next_code) {
    // A code past the next free entry leaves entries whose prefix is not a string
    // yet; cached lengths no longer describe them until the next clear code.
    if (code > gif->next_code) gif->lzw_fast = 0;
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
    gif->prefix[next] = guint16(gif->prev_code);
    gif->suffix[next] = guint16(gif->first_pixel);
    if (gif->lzw_fast) gif->str_len[next] = guint16(gif->str_len[gif->prev_code] + 1);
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
// buffer and each string is written into dest backwards from its cached length, with
// no stack in between. Returns 0 to let the caller look at the state again (dest full,
// or a clear code, end code or odd code went through expand), or -1 / -2.
int fast_run(TarvelGif* gif, const guchar** in, int* remaining, guchar* dest, int max,
             int* written) {
  int w = *written;
  int bit_pos = gif->bit_pos;
  int bit_end = gif->bit_end;
  int width = gif->code_width;
  int next = gif->next_code;
  int limit = gif->code_limit;
  int prev = gif->prev_code;
  int first = gif->first_pixel;
  const int clear = gif->clear_code;
  guint16* const prefix = gif->prefix;
  guint16* const suffix = gif->suffix;
  guint16* const len = gif->str_len;
  const guchar* const bits = gif->bit_buf;

  // dest is bytes, so every store could alias the object: work on locals and write
  // them back whenever anything else looks at the object.
  auto sync = [&] {
    gif->bit_pos = bit_pos;
    gif->code_width = width;
    gif->next_code = next;
    gif->code_limit = limit;
    gif->prev_code = prev;
    gif->first_pixel = first;
  };

  int status = 0;
  while (w < max) {
    int code;
    if (G_LIKELY(bit_pos + width < bit_end)) {
      const guchar* p = bits + (bit_pos >> 3);
      const guint32 v =
          guint32(p[0]) | guint32(p[1]) << 8 | guint32(p[2]) << 16 | guint32(p[3]) << 24;
      code = int((v >> (bit_pos & 7)) & ((1u << width) - 1));
      bit_pos += width;
    } else {
      sync();
      code = tarvel_gif_get_code(gif, in, remaining);
      bit_pos = gif->bit_pos;
      bit_end = gif->bit_end;
      if (code < 0) {
        status = code;
        break;
      }
    }
    TARVEL_GIF_CHECK(code < kTable);

    int new_first = 0;
    int string_len;
    int tail = -1;  // the extra last pixel of a code equal to next
    int walk;       // where the chain walk starts
    if (code < clear) {
      dest[w++] = guchar(code);
      new_first = code;
      string_len = 0;
      walk = -1;
    } else if (code > clear + 1 && code < next) {
      string_len = len[code];
      walk = code;
    } else if (code == next && next > clear + 1) {
      string_len = len[prev] + 1;
      tail = first;
      walk = prev;
    } else {
      sync();
      const int v = expand(gif, code, in, remaining);
      if (v < 0) {
        *written = w;
        return v;
      }
      dest[w++] = guchar(v);
      *written = w;
      return 0;
    }

    if (walk >= 0) {
      if (string_len <= max - w) {
        guchar* q = dest + w + string_len - 1;
        if (tail >= 0) *q-- = guchar(tail);
        int c = walk;
        while (c >= clear) {
          *q-- = guchar(suffix[c]);
          c = prefix[c];
        }
        *q = guchar(suffix[c]);
        new_first = suffix[c];
        w += string_len;
      } else {
        // The string runs past the end of dest: stack it and hand out what fits.
        guint16* stack = gif->pending;
        int top = 0;
        if (tail >= 0) stack[top++] = guint16(tail);
        int c = walk;
        while (c >= clear) {
          stack[top++] = suffix[c];
          c = prefix[c];
        }
        new_first = suffix[c];
        stack[top++] = guint16(new_first);
        TARVEL_GIF_CHECK(top <= kStack);
        while (w < max) dest[w++] = guchar(stack[--top]);
        gif->pending_top = top;
      }
    }

    if (next < kTable) {
      prefix[next] = guint16(prev);
      suffix[next] = guint16(new_first);
      len[next] = guint16(len[prev] + 1);
      ++next;
      if (next >= limit && limit < kTable) {
        limit <<= 1;
        ++width;
      }
    }
    prev = code;
    first = new_first;
  }
  sync();
  *written = w;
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
  for (int i = 0; i < gif->clear_code; ++i) {
    gif->prefix[i] = 0;
    gif->suffix[i] = guint16(i);
    gif->str_len[i] = 1;
  }
  reset_table(gif);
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
