// The program's warning output: the process-wide handler that gives warnings their
// fixed form, and the precondition check that warns through it.
#pragma once

#include <glib.h>

// Warns in the program's fixed form and returns when a precondition fails.
// The form names the source file, the line, the function and the failed condition.
#define TARVEL_RETURN_IF_FAIL(expr)                                                         \
  do {                                                                                      \
    if (G_LIKELY(expr)) {                                                                   \
    } else {                                                                                \
      g_warning("file %s: line %d (%s): \"%s\"", __FILE_NAME__, __LINE__, __func__, #expr); \
      return;                                                                               \
    }                                                                                       \
  } while (0)

// Routes warnings of the default log domain to standard error as
// "\n** WARNING **: <message>\n". The toolkit's own domains keep GLib's format.
void tarvel_install_warning_handler(void);
