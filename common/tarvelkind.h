// The image kind follows from the file name alone; the downloader and the viewer
// must agree on it, and neither needs a decoder to ask.
#pragma once

typedef enum {
  TARVEL_KIND_NONE = 0,  // the name matches none of the patterns
  TARVEL_KIND_JPEG,
  TARVEL_KIND_GIF,
} TarvelImageKind;

// "*.jpg", "*.JPG" give JPEG, then "*.gif", "*.GIF" give GIF, matched with fnmatch
// and flags 0 (so '*' also matches slashes and leading dots).
TarvelImageKind tarvel_kind_for_name(const char* name);
