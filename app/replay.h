// Replaying the stream for an animation's player. The player composes each frame
// from the stream's bytes when its turn comes, so that memory does not grow with the
// number of frames; here the bytes the decoder has received are kept readable: read
// back from the saved file, and what the file does not hold (nothing could be saved,
// or saving failed part way) kept in memory, up to a cap.
#pragma once

#include <gtk/gtk.h>

#include "tarvelkind.h"

// Starts the player of an image of this kind in the picture widget, when the kind
// animates, once the target has been opened.
void viewer_replay_start(TarvelImageKind kind, GtkWidget* picture);
// Every piece handed to the decoder, in order; `in_file` when the piece is in the
// saved file right after the ones before it (shown from it, or saved whole).
void viewer_replay_add(const guchar* bytes, size_t count, bool in_file);
// Standard input has ended: no more frames come.
void viewer_replay_input_ended(void);
// Up to size bytes of the stream from offset: how many were copied, 0 at the end of
// what is kept, negative when the file cannot be read.
gssize viewer_replay_read(guint64 offset, guchar* buffer, gsize size);
