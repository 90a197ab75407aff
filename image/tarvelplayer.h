// TarvelPlayer: plays an animation in the picture widget while the stream arrives and
// after. The image display draws the first frame as it arrives; it tells the player
// when each frame is whole. Once the second one is, the player shows the frames in
// turn from a main-loop timer, each for its delay, waiting at a frame that is not
// whole yet, and loops as the stream says.
//
// Frames are composed again when their turn comes, by a second
// decoder reading the stream's bytes back from where the viewer keeps them (the saved
// file). So memory is one canvas, whatever the number of frames, and the cost is that
// of decoding each frame each time it shows; only the rows each frame changes are
// converted and drawn. A finished loop whose changes fit a small budget is kept as
// those rows, and later rounds only draw them (see kKeptFramesBudget).
#pragma once

#include <gtk/gtk.h>

#include "tarvelbytesink.h"
#include "tarvelimage.h"

G_BEGIN_DECLS

typedef struct _TarvelPlayer TarvelPlayer;

// Where the player gets the stream again.
typedef struct {
  // A new decoder of the stream's kind, writing into image. It must report frames and
  // stop after the one asked for (see tarvel_image_frame_end).
  TarvelByteSink* (*new_decoder)(TarvelImage* image, gpointer data);
  // Copies up to size bytes of the stream from offset into buffer. Returns how many:
  // 0 at the end of what has been kept so far, negative when they cannot be read.
  gssize (*read)(guint64 offset, guchar* buffer, gsize size, gpointer data);
  gpointer data;
} TarvelPlayerSource;

// A player for the picture widget (a TarvelPicture) of an image display; background is
// what transparent parts show. The source is copied. The player keeps a reference to
// the widget and lets the widget's image display find it (tarvel_player_of). It lives
// as long as the program, as the decoder does.
TarvelPlayer* tarvel_player_new(GtkWidget* picture, int background,
                                const TarvelPlayerSource* source);
// The player of this widget, or null.
TarvelPlayer* tarvel_player_of(GtkWidget* picture);

// From the image display, as the stream's decoder reports: a frame has begun; its
// pixels are all in; the stream has ended (no frame follows).
void tarvel_player_frame_begun(TarvelPlayer* player, const TarvelImageFrame* frame);
void tarvel_player_frame_whole(TarvelPlayer* player);
void tarvel_player_stream_ended(TarvelPlayer* player);

// How long a frame stays: delays of 10 ms and less (GIF's 0 and 1) count as 100 ms, as
// browsers show them.
int tarvel_player_delay_ms(int delay_ms);

G_END_DECLS
