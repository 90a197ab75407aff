#include "tarvelkind.h"

#include <fnmatch.h>

TarvelImageKind tarvel_kind_for_name(const char* name) {
  if (name == nullptr) return TARVEL_KIND_NONE;
  if (fnmatch("*.jpg", name, 0) == 0 || fnmatch("*.JPG", name, 0) == 0) return TARVEL_KIND_JPEG;
  if (fnmatch("*.gif", name, 0) == 0 || fnmatch("*.GIF", name, 0) == 0) return TARVEL_KIND_GIF;
  return TARVEL_KIND_NONE;
}
