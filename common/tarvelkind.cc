/*
 * Classifies an image by matching its name against fnmatch globs and its leading bytes against
 * fixed signatures, taking the first table entry that matches. tarvel_kind_may_match serves
 * reading in steps: while it is true, more bytes could still let tarvel_kind_for_bytes find a
 * kind. The name and extension lookups map a kind back to text.
 */
#include "tarvelkind.h"

#include <fnmatch.h>

namespace {

struct Pattern {
  const char* glob;
  TarvelImageKind kind;
};

// The first four keep the order and meaning they always had; the others came later.
constexpr Pattern kPatterns[] = {
    {"*.jpg", TARVEL_KIND_JPEG},  {"*.JPG", TARVEL_KIND_JPEG},  {"*.gif", TARVEL_KIND_GIF},
    {"*.GIF", TARVEL_KIND_GIF},   {"*.jpeg", TARVEL_KIND_JPEG}, {"*.JPEG", TARVEL_KIND_JPEG},
    {"*.png", TARVEL_KIND_PNG},   {"*.PNG", TARVEL_KIND_PNG},   {"*.webp", TARVEL_KIND_WEBP},
    {"*.WEBP", TARVEL_KIND_WEBP},
};

// The signatures, each a prefix of its format's files; kAny stands for any byte
// (the RIFF container's length).
constexpr short kAny = -1;
struct Signature {
  TarvelImageKind kind;
  gsize length;
  short bytes[TARVEL_KIND_SIGNATURE_MAX];
};
constexpr Signature kSignatures[] = {
    {TARVEL_KIND_GIF, 6, {'G', 'I', 'F', '8', '7', 'a'}},
    {TARVEL_KIND_GIF, 6, {'G', 'I', 'F', '8', '9', 'a'}},
    {TARVEL_KIND_JPEG, 3, {0xFF, 0xD8, 0xFF}},
    {TARVEL_KIND_PNG, 8, {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'}},
    {TARVEL_KIND_WEBP, 12, {'R', 'I', 'F', 'F', kAny, kAny, kAny, kAny, 'W', 'E', 'B', 'P'}},
};

// Whether the first n bytes (or all of the signature, when shorter) agree with it.
bool agrees(const Signature& s, const guchar* b, gsize n) {
  // Bounded by both n and the signature's length, so a caller with fewer bytes tests only a
  // prefix: with n 4, "RIFF" agrees with the WebP entry.
  for (gsize i = 0; i < n && i < s.length; ++i)
    if (s.bytes[i] != kAny && s.bytes[i] != b[i]) return false;
  return true;
}

}  // namespace

TarvelImageKind tarvel_kind_for_name(const char* name) {
  if (name == nullptr) return TARVEL_KIND_NONE;
  for (const Pattern& p : kPatterns)
    if (fnmatch(p.glob, name, 0) == 0) return p.kind;
  return TARVEL_KIND_NONE;
}

TarvelImageKind tarvel_kind_for_bytes(const guchar* b, gsize n) {
  if (b == nullptr) return TARVEL_KIND_NONE;
  for (const Signature& s : kSignatures)
    if (n >= s.length && agrees(s, b, n)) return s.kind;
  return TARVEL_KIND_NONE;
}

gboolean tarvel_kind_may_match(const guchar* b, gsize n) {
  if (b == nullptr && n > 0) return FALSE;
  // Only signatures longer than n count, so a complete match gives false; with n 0 every signature
  // agrees, giving true.
  for (const Signature& s : kSignatures)
    if (n < s.length && agrees(s, b, n)) return TRUE;
  return FALSE;
}

const char* tarvel_kind_name(TarvelImageKind kind) {
  switch (kind) {
    case TARVEL_KIND_JPEG:
      return "JPEG";
    case TARVEL_KIND_GIF:
      return "GIF";
    case TARVEL_KIND_PNG:
      return "PNG";
    case TARVEL_KIND_WEBP:
      return "WebP";
    case TARVEL_KIND_NONE:
      break;
  }
  // TARVEL_KIND_NONE and any value outside the enum fall through to here.
  return "unknown";
}

const char* tarvel_kind_extension(TarvelImageKind kind) {
  switch (kind) {
    case TARVEL_KIND_JPEG:
      return ".jpg";
    case TARVEL_KIND_GIF:
      return ".gif";
    case TARVEL_KIND_PNG:
      return ".png";
    case TARVEL_KIND_WEBP:
      return ".webp";
    case TARVEL_KIND_NONE:
      break;
  }
  return nullptr;
}

const char* tarvel_kind_patterns(void) {
  // Lists the same globs as kPatterns, in the same order; a change to one needs the other.
  return "*.jpg, *.JPG, *.gif, *.GIF, *.jpeg, *.JPEG, *.png, *.PNG, *.webp, *.WEBP";
}
