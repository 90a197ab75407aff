#include "tarvelwebpfile.h"

#include <cstring>

namespace {

// Where the next byte is. The values are stored in TarvelWebpFile::state.
enum State : gint32 {
  kRiffHeader,   // "RIFF", the size, "WEBP"
  kChunkHeader,  // a chunk's four characters and its payload length
  kChunkStart,   // the first bytes of a payload that the walker reads itself
  kSkip,         // payload bytes passed over
  kImage,        // payload bytes of the alpha or image chunk, handed over
  kExif,         // payload bytes of the EXIF chunk, picked out
  kExifEnd,      // the Exif bytes picked out are complete; the rest of the chunk follows
  kProfile,      // payload bytes of the ICCP chunk, picked out
  kEnd,
  kDamaged,
};

constexpr guint32 kRiffHeaderSize = 12;
constexpr guint32 kChunkHeaderSize = 8;
constexpr guint32 kExtendedSize = 10;  // flags (4), canvas width - 1 (3), height - 1 (3)
constexpr guint32 kFrameSize = 16;     // x / 2, y / 2, width - 1, height - 1, duration, flags
constexpr guint32 kAnimationSize = 6;  // background colour (4), loop count (2)
// The library refuses pictures of this many pixels or more.
constexpr guint64 kMaxArea = guint64(1) << 32;

constexpr guint32 fourcc(const char (&s)[5]) {
  return guint32(guchar(s[0])) | guint32(guchar(s[1])) << 8 | guint32(guchar(s[2])) << 16 |
         guint32(guchar(s[3])) << 24;
}
constexpr guint32 kVp8 = fourcc("VP8 ");
constexpr guint32 kVp8l = fourcc("VP8L");
constexpr guint32 kVp8x = fourcc("VP8X");
constexpr guint32 kAlph = fourcc("ALPH");
constexpr guint32 kAnmf = fourcc("ANMF");
constexpr guint32 kAnim = fourcc("ANIM");
constexpr guint32 kExifTag = fourcc("EXIF");
constexpr guint32 kIccp = fourcc("ICCP");

guint32 le32(const guchar* p) {
  return guint32(p[0]) | guint32(p[1]) << 8 | guint32(p[2]) << 16 | guint32(p[3]) << 24;
}
guint32 le24(const guchar* p) {
  return guint32(p[0]) | guint32(p[1]) << 8 | guint32(p[2]) << 16;
}

void expect(TarvelWebpFile* f, State state, guint32 wanted) {
  f->state = state;
  f->gathered = 0;
  f->wanted = wanted;
}

gsize damaged(TarvelWebpFile* f, const char* what, TarvelWebpPiece* piece) {
  f->state = kDamaged;
  f->damage = what;
  *piece = TARVEL_WEBP_PIECE_DAMAGED;
  return 0;
}

// Gathers header bytes; returns how many it took. The header is complete once
// f->gathered == f->wanted.
gsize gather(TarvelWebpFile* f, const guchar* bytes, gsize length) {
  const gsize n = MIN(length, gsize(f->wanted - f->gathered));
  if (n > 0) std::memcpy(f->header + f->gathered, bytes, n);
  f->gathered += guint32(n);
  return n;
}

// Bytes read inside a frame chunk count against its length.
void count_in_frame(TarvelWebpFile* f, gsize n) {
  if (f->in_frame) f->frame_left -= MIN(f->frame_left, guint64(n));
}

// The next chunk header, unless the frame being read has no room for one: its
// picture has then not come. A frame whose picture has come ends with its payload;
// bytes too few to make a chunk at its end are passed over.
gsize next_chunk(TarvelWebpFile* f, TarvelWebpPiece* piece) {
  if (f->in_frame) {
    if (!f->image_complete && f->frame_left < kChunkHeaderSize)
      return damaged(f, "an animation frame without image data", piece);
    if (f->image_complete && f->frame_left == 0) {
      f->in_frame = FALSE;
    } else if (f->frame_left < kChunkHeaderSize) {
      f->state = kSkip;
      f->left = f->frame_left;
      return 0;
    }
  }
  expect(f, kChunkHeader, kChunkHeaderSize);
  return 0;
}

// The payload being skipped or handed over is all there: the image chunk ends the
// image data, and the walk unless an Exif block is still awaited or more frames are
// followed; any other goes on to the next chunk.
void end_payload(TarvelWebpFile* f, TarvelWebpPiece* piece) {
  if (f->state == kImage && (f->tag == kVp8 || f->tag == kVp8l)) {
    f->image_complete = TRUE;
    if (!f->exif_awaited && !(f->all_frames && f->in_frame)) {
      f->state = kEnd;
      return;
    }
    if (f->image_padded) {  // the padding the library was not handed comes first
      f->state = kSkip;
      f->left = 1;
      return;
    }
  }
  next_chunk(f, piece);  // may find the frame damaged: the piece then says so
}

// Enters the payload of the current chunk, f->left bytes long, in state.
void enter_payload(TarvelWebpFile* f, State state, TarvelWebpPiece* piece) {
  f->state = state;
  if (f->left == 0) end_payload(f, piece);
}

// A chunk header is complete: decides what becomes of the payload.
gsize begin_chunk(TarvelWebpFile* f, gsize taken, TarvelWebpPiece* piece, const guchar** image,
                  gsize* image_length) {
  f->tag = le32(f->header);
  f->chunks++;
  const guint64 length = le32(f->header + 4);
  f->left = length + (length & 1);  // payloads are padded to an even length
  if (f->in_frame && f->left > f->frame_left)
    return damaged(f, "a chunk runs past its animation frame", piece);
  *piece = TARVEL_WEBP_PIECE_SKIPPED;
  const bool top = !f->in_frame;
  if (f->tag == kExifTag && top && f->exif_awaited) {
    // The first EXIF chunk: its first bytes are picked out, the rest passed over.
    f->exif_left = guint32(MIN(length, guint64(TARVEL_EXIF_READ)));
    f->state = f->exif_left > 0 ? kExif : kExifEnd;
    return taken;
  }
  if (f->tag == kIccp && top && !f->profile_seen && !f->image_complete && !f->framed) {
    // The colour profile counts before the image data, where the format puts it.
    f->profile_seen = TRUE;
    f->profile_length = f->profile_left = guint32(length);
    enter_payload(f, length > 0 ? kProfile : kSkip, piece);
    return taken;
  }
  if (f->image_complete && !(f->tag == kAnmf && top)) {
    // Past the image data only the Exif block, or the next frame, is of interest.
    enter_payload(f, kSkip, piece);
    return taken;
  }
  if (f->tag == kVp8 || f->tag == kVp8l) {
    // The image chunk: its header and its payload (without the padding) go over.
    f->left = length;
    f->image_padded = (length & 1) != 0;
  } else if (f->tag == kAlph && !f->alpha_taken) {
    // The alpha chunk, with its padding, goes over: the library finds the image chunk
    // after it. A second one is passed over.
    f->alpha_taken = TRUE;
  } else if (f->tag == kVp8x && f->chunks == 1) {
    // Only as the first chunk is it the extended header; elsewhere it is passed over.
    if (length < kExtendedSize) return damaged(f, "a short extended header", piece);
    expect(f, kChunkStart, kExtendedSize);
    return taken;
  } else if (f->tag == kAnim && top && length >= kAnimationSize) {
    expect(f, kChunkStart, kAnimationSize);
    return taken;
  } else if (f->tag == kAnmf && top) {
    if (!f->extended) return damaged(f, "an animation frame without the extended header", piece);
    if (length < kFrameSize) return damaged(f, "a short animation frame header", piece);
    expect(f, kChunkStart, kFrameSize);
    return taken;
  } else {
    enter_payload(f, kSkip, piece);
    return taken;
  }
  *piece = TARVEL_WEBP_PIECE_IMAGE;
  *image = f->header;
  *image_length = kChunkHeaderSize;
  enter_payload(f, kImage, piece);
  return taken;
}

// The first bytes of an extended header or a frame chunk are complete.
gsize read_chunk_start(TarvelWebpFile* f, TarvelWebpPiece* piece) {
  const guchar* h = f->header;
  f->left -= f->wanted;
  if (f->tag == kVp8x) {
    f->extended = TRUE;
    f->flags = le32(h);
    // An animation's Exif block is not waited for: its frames are shown as they are.
    f->exif_awaited =
        (f->flags & TARVEL_WEBP_FLAG_EXIF) != 0 && (f->flags & TARVEL_WEBP_FLAG_ANIMATION) == 0;
    const guint64 w = guint64(le24(h + 4)) + 1, hgt = guint64(le24(h + 7)) + 1;
    if (w * hgt >= kMaxArea) return damaged(f, "a canvas too large", piece);
    f->canvas_width = int(w);
    f->canvas_height = int(hgt);
    enter_payload(f, kSkip, piece);
    return 0;
  }
  if (f->tag == kAnim) {
    f->loop_count = int(h[4] | h[5] << 8);
    enter_payload(f, kSkip, piece);
    return 0;
  }
  // A frame: its picture, placed on the canvas. One that reaches past the canvas is
  // not refused here: the decoder shows the part that falls on it, as frames of other
  // animations are clipped to their screen.
  f->framed = TRUE;
  f->exif_awaited = FALSE;  // a frame, whatever the flags said
  f->frames++;
  f->frame_x = int(le24(h)) * 2;
  f->frame_y = int(le24(h + 3)) * 2;
  f->frame_width = int(le24(h + 6)) + 1;
  f->frame_height = int(le24(h + 9)) + 1;
  f->frame_duration = int(le24(h + 12));
  f->frame_flags = h[15];
  f->alpha_taken = FALSE;
  f->image_complete = FALSE;
  f->image_padded = FALSE;
  f->in_frame = TRUE;
  f->frame_left = f->left;
  *piece = TARVEL_WEBP_PIECE_FRAME;
  return next_chunk(f, piece);
}

}  // namespace

void tarvel_webp_file_init(TarvelWebpFile* file) {
  std::memset(file, 0, sizeof *file);
  file->loop_count = -1;
  expect(file, kRiffHeader, kRiffHeaderSize);
}

namespace {

gsize next_piece(TarvelWebpFile* f, const guchar* bytes, gsize length, TarvelWebpPiece* piece,
                 const guchar** image, gsize* image_length) {
  switch (State(f->state)) {
    case kRiffHeader: {
      const gsize n = gather(f, bytes, length);
      if (f->gathered < f->wanted) return n;
      if (std::memcmp(f->header, "RIFF", 4) != 0 || std::memcmp(f->header + 8, "WEBP", 4) != 0)
        return damaged(f, "not a WebP stream", piece);
      // The size in the header is not relied on to read a picture: a stream is read
      // as far as its chunks go, so that one cut short or written with a wrong size
      // still shows. It only says where an animation's frames end (see below).
      f->riff_end = guint64(le32(f->header + 4)) + kChunkHeaderSize;
      expect(f, kChunkHeader, kChunkHeaderSize);
      return n;
    }
    case kChunkHeader: {
      const gsize n = gather(f, bytes, length);
      count_in_frame(f, n);
      if (f->gathered < f->wanted) return n;
      return begin_chunk(f, n, piece, image, image_length);
    }
    case kChunkStart: {
      const gsize n = gather(f, bytes, length);
      count_in_frame(f, n);
      if (f->gathered < f->wanted) return n;
      return n + read_chunk_start(f, piece);
    }
    case kSkip:
    case kImage: {
      const gsize n = gsize(MIN(guint64(length), f->left));
      f->left -= n;
      count_in_frame(f, n);
      if (f->state == kImage) {
        *piece = TARVEL_WEBP_PIECE_IMAGE;
        *image = bytes;
        *image_length = n;
      }
      if (f->left == 0) end_payload(f, piece);
      return n;
    }
    case kExif: {
      const gsize n = MIN(length, gsize(f->exif_left));
      f->exif_left -= guint32(n);
      f->left -= n;
      *piece = TARVEL_WEBP_PIECE_EXIF;
      *image = bytes;
      *image_length = n;
      if (f->exif_left == 0) f->state = kExifEnd;
      return n;
    }
    case kProfile: {
      const gsize n = MIN(length, gsize(f->profile_left));
      f->profile_left -= guint32(n);
      f->left -= n;
      *piece = TARVEL_WEBP_PIECE_PROFILE;
      *image = bytes;
      *image_length = n;
      if (f->profile_left == 0) f->state = kSkip;  // the padding, if any, then the next chunk
      return n;
    }
    case kExifEnd:
      *piece = TARVEL_WEBP_PIECE_EXIF_END;
      f->exif_awaited = FALSE;
      if (f->image_complete)
        f->state = kEnd;  // nothing after it is of interest
      else
        enter_payload(f, kSkip, piece);
      return 0;
    case kEnd:
      *piece = TARVEL_WEBP_PIECE_END;
      return 0;
    case kDamaged:
      *piece = TARVEL_WEBP_PIECE_DAMAGED;
      return 0;
  }
  return 0;
}

}  // namespace

gsize tarvel_webp_file_next(TarvelWebpFile* f, const guchar* bytes, gsize length,
                            TarvelWebpPiece* piece, const guchar** image, gsize* image_length) {
  *piece = TARVEL_WEBP_PIECE_SKIPPED;
  *image = nullptr;
  *image_length = 0;
  // An animation's frames end where the header's size says the stream does, as the
  // format's own demuxer reads it: without that, nothing would tell that the last
  // frame has come before the input ends, and the animation could not start again
  // while the rest of a download arrives. A size too small to hold a chunk says nothing.
  if (f->all_frames && f->framed && !f->in_frame && f->state == kChunkHeader && f->gathered == 0 &&
      f->riff_end >= kRiffHeaderSize + kChunkHeaderSize && f->offset >= f->riff_end)
    f->state = kEnd;
  const gsize n = next_piece(f, bytes, length, piece, image, image_length);
  f->offset += n;
  return n;
}
