#include "tarvelkind.h"

#include <fnmatch.h>

#include <cstring>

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

constexpr guchar kPngSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};

}  // namespace

TarvelImageKind tarvel_kind_for_name(const char* name) {
  if (name == nullptr) return TARVEL_KIND_NONE;
  for (const Pattern& p : kPatterns)
    if (fnmatch(p.glob, name, 0) == 0) return p.kind;
  return TARVEL_KIND_NONE;
}

TarvelImageKind tarvel_kind_for_bytes(const guchar* b, gsize n) {
  if (b == nullptr) return TARVEL_KIND_NONE;
  if (n >= 6 && std::memcmp(b, "GIF8", 4) == 0 && (b[4] == '7' || b[4] == '9') && b[5] == 'a')
    return TARVEL_KIND_GIF;
  if (n >= 3 && b[0] == 0xFF && b[1] == 0xD8 && b[2] == 0xFF) return TARVEL_KIND_JPEG;
  if (n >= 8 && std::memcmp(b, kPngSignature, 8) == 0) return TARVEL_KIND_PNG;
  if (n >= 12 && std::memcmp(b, "RIFF", 4) == 0 && std::memcmp(b + 8, "WEBP", 4) == 0)
    return TARVEL_KIND_WEBP;
  return TARVEL_KIND_NONE;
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
  return "*.jpg, *.JPG, *.gif, *.GIF, *.jpeg, *.JPEG, *.png, *.PNG, *.webp, *.WEBP";
}
