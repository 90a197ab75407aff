// A scrolled window whose requested size is its natural size, not its minimum: the
// main window fits itself to the request, and the user can still shrink it freely.
#pragma once

#include <gtk/gtk.h>

GtkWidget* viewer_fit_scroll_new(void);
// Sets the size that the scrolled window asks for; -1 drops the request.
void viewer_fit_scroll_set_request(GtkWidget* scrolled, int width, int height);
void viewer_fit_scroll_get_request(GtkWidget* scrolled, int* width, int* height);
