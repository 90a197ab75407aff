// TarvelWebpFile: the container of a WebP stream, followed chunk by chunk as the
// bytes arrive. It picks out the bytes of the picture's image data, the alpha chunk
// and the VP8 or VP8L chunk with their headers (what the library decodes), and
// records what the headers on the way say: the extended header's flags and canvas,
// the animation's loop count, and each frame's placement, duration and flags. Of an
// animation it follows the first frame alone, or, when asked (all_frames), every
// frame in turn, each frame's image data picked out as the first one's. Where the
// extended header announces an Exif block for a still picture, the first bytes of
// its EXIF chunk are picked out too, before or after the image data, wherever it
// comes. The first ICCP chunk before the image data, the colour profile, is picked
// out likewise, whole. Every other chunk (other metadata, unknown ones) and the rest
// of a long EXIF chunk are passed over without being held, whatever length they
// declare.
#pragma once

#include <glib.h>

#include "tarvelexif.h"

G_BEGIN_DECLS

typedef enum {
  TARVEL_WEBP_PIECE_SKIPPED = 0,   // container bytes: headers and chunks passed over
  TARVEL_WEBP_PIECE_IMAGE = 1,     // bytes of the picture's image data
  TARVEL_WEBP_PIECE_END = 2,       // the walk is over: nothing more is looked at
  TARVEL_WEBP_PIECE_DAMAGED = 3,   // the container is damaged (file->damage says how)
  TARVEL_WEBP_PIECE_EXIF = 4,      // bytes of the Exif block: the EXIF chunk's first ones
  TARVEL_WEBP_PIECE_EXIF_END = 5,  // the Exif bytes picked out are complete (takes no bytes)
  // An animation frame's header (the first frame's too): the frame fields describe a
  // new frame, whose image data come next.
  TARVEL_WEBP_PIECE_FRAME = 6,
  // Bytes of the colour profile: the ICCP chunk's payload, all profile_length of them
  // in pieces before the image data.
  TARVEL_WEBP_PIECE_PROFILE = 7,
} TarvelWebpPiece;

// The flags of the extended header.
#define TARVEL_WEBP_FLAG_ANIMATION 0x02u
#define TARVEL_WEBP_FLAG_EXIF 0x08u
#define TARVEL_WEBP_FLAG_ALPHA 0x10u

// The flags of an animation frame.
#define TARVEL_WEBP_FRAME_DISPOSE 0x01u   // its area is cleared when the next one begins
#define TARVEL_WEBP_FRAME_NO_BLEND 0x02u  // its pixels replace the canvas's, alpha and all

typedef struct {
  gint32 state;        // where in the container the next byte is
  guint64 offset;      // bytes of the stream walked over
  guint64 riff_end;    // where the container's header says the stream ends
  guchar header[16];   // the header being gathered
  guint32 gathered;    // bytes of it gathered so far
  guint32 wanted;      // bytes it has
  guint32 tag;         // the current chunk's four characters, as read little-endian
  guint32 chunks;      // chunk headers read so far
  guint64 left;        // payload bytes (with padding) left in the current chunk
  guint64 frame_left;  // bytes left in the frame chunk being read; 0 at the top level
  gboolean in_frame;
  gboolean all_frames;      // every frame of an animation is followed, not the first alone
  gboolean alpha_taken;     // the picture's alpha chunk was handed over
  gboolean image_complete;  // the image chunk has ended (the current frame's)
  gboolean image_padded;    // the image chunk's payload is followed by a padding byte
  // An Exif block is announced for a still picture and its bytes have not all been
  // picked out yet: the walk goes on past the image data until they have.
  gboolean exif_awaited;
  guint32 exif_left;       // bytes of the Exif block still to pick out
  gboolean profile_seen;   // an ICCP chunk has begun
  guint32 profile_length;  // its payload's length
  guint32 profile_left;    // bytes of it still to pick out

  // What the headers said.
  gboolean extended;  // the extended header came first
  guint32 flags;      // its flags
  int canvas_width, canvas_height;
  int loop_count;   // the animation chunk's: 0 for ever, else the plays; -1 when none came
  gboolean framed;  // the picture is an animation's frame
  guint32 frames;   // frame headers read so far
  // The current frame as its header declares it: the placement may reach past the
  // canvas (the decoder clips it).
  int frame_x, frame_y, frame_width, frame_height;
  int frame_duration;   // milliseconds
  guint32 frame_flags;  // TARVEL_WEBP_FRAME_*

  const char* damage;  // what was wrong, once DAMAGED
} TarvelWebpFile;

void tarvel_webp_file_init(TarvelWebpFile* file);

// Looks at the next bytes of the stream ([bytes, bytes + length)) and returns how many
// of them form the next piece, which *piece names. For an image piece, *image and
// *image_length are the bytes that go to the library: usually those same bytes, or,
// when a chunk header has just been completed, the whole header (from the file's own
// copy). An Exif piece likewise names its bytes in *image and *image_length. The walk
// is over (END) once the image data are complete and, where an Exif block is
// awaited, its bytes have been picked out; when every frame is followed, at the end of
// the stream as its header gives it. END and DAMAGED take no bytes and are
// final; EXIF_END takes none and is followed by more pieces (call again, with no
// bytes if need be).
gsize tarvel_webp_file_next(TarvelWebpFile* file, const guchar* bytes, gsize length,
                            TarvelWebpPiece* piece, const guchar** image, gsize* image_length);

G_END_DECLS
