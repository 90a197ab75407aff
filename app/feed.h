// Feeding the decoder from the existing file and from standard input, saving what
// arrives into the target file, and detaching from the parent at end of input.
#pragma once

#include <gtk/gtk.h>

#include "tarvelbytesink.h"

// Pushes the existing target file's content into the decoder.
void viewer_read_existing_file(void);
// Installs the read watch on standard input, with the decoder as its data.
void viewer_watch_input(void);
// One readable event: a piece of standard input into the decoder and the file, or
// the end of input.
void viewer_input(TarvelByteSink* decoder, int source, GIOCondition condition);
// Relabels the stop button and offers to delete the file.
void viewer_end_of_input(void);
void viewer_delete_file(GtkWidget* button, gpointer data);
void viewer_delete_and_quit(GtkWidget* button, gpointer data);
