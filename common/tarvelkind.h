// The image kind by file name, and by the stream's first bytes. The downloader, the
// viewer and the headless decoder share this one table, so that they agree on which
// names they take.
#pragma once

#include <glib.h>

G_BEGIN_DECLS

typedef enum {
  TARVEL_KIND_NONE = 0,  // the name matches none of the patterns
  TARVEL_KIND_JPEG,
  TARVEL_KIND_GIF,
  TARVEL_KIND_PNG,
  TARVEL_KIND_WEBP,
} TarvelImageKind;

// The name patterns in the order they are tried, matched with fnmatch and flags 0
// (so '*' also matches slashes and leading dots, and an extension counts in all
// lower or all upper case only): "*.jpg", "*.JPG", "*.gif", "*.GIF", then "*.jpeg",
// "*.JPEG", "*.png", "*.PNG", "*.webp", "*.WEBP".
TarvelImageKind tarvel_kind_for_name(const char* name);

// The kind of a stream whose first bytes carry its format's signature: "GIF87a" or
// "GIF89a", FF D8 FF, the 8-byte PNG signature, or "RIFF" + 4 bytes + "WEBP".
// TARVEL_KIND_NONE when none matches (or fewer bytes are given than it needs).
TarvelImageKind tarvel_kind_for_bytes(const guchar* bytes, gsize length);

// The most bytes tarvel_kind_for_bytes ever looks at.
#define TARVEL_KIND_SIGNATURE_MAX 12

// Whether n bytes are the start of a signature that more bytes could complete:
// false once no signature can match any more (or one already does in full).
gboolean tarvel_kind_may_match(const guchar* bytes, gsize length);

// "GIF", "JPEG", "PNG", "WebP"; "unknown" for none.
const char* tarvel_kind_name(TarvelImageKind kind);

// The extension a file of the kind is given when only its kind is known: ".gif",
// ".jpg", ".png", ".webp"; null for none.
const char* tarvel_kind_extension(TarvelImageKind kind);

// The accepted patterns as one line, "*.jpg, *.JPG, …", for messages.
const char* tarvel_kind_patterns(void);

G_END_DECLS
