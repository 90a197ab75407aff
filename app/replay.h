// Replaying the stream for an animation's player. The player composes each frame
// from the stream's bytes when its turn comes, so that memory does not grow with the
// number of frames; here the bytes the decoder has received are kept readable: read
// back from the saved file, and what the file does not hold (nothing could be saved,
// or saving failed part way) kept in memory, up to a cap.
#pragma once

#include <gtk/gtk.h>

#include "tarvelkind.h"

// Starts keeping the stream readable for a player in the picture widget, once the
// target has been opened and before any byte reaches the decoder.
void viewer_replay_start(GtkWidget* picture);
// The stream's first bytes have chosen its kind (before the decoder gets any): a kind
// that animates gets its player, which must be there before the first frame begins;
// for any other, nothing more is kept.
void viewer_replay_decided(TarvelImageKind kind);
// Every piece handed to the decoder, in order; `in_file` when the piece is in the
// saved file right after the ones before it (shown from it, or saved whole).
void viewer_replay_add(const guchar* bytes, size_t count, bool in_file);
// Standard input has ended: no more frames come.
void viewer_replay_input_ended(void);
// Up to size bytes of the stream from offset: how many were copied, 0 at the end of
// what is kept, negative when the file cannot be read.
gssize viewer_replay_read(guint64 offset, guchar* buffer, gsize size);
