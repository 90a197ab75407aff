#include "labels.h"

#include <glib.h>

#include <map>
#include <string>

const char* viewer_label(const char* euckr) {
  static std::map<std::string, std::string> converted;
  auto found = converted.find(euckr);
  if (found != converted.end()) return found->second.c_str();
  GError* error = nullptr;
  gchar* utf8 = g_convert(euckr, -1, "UTF-8", "EUC-KR", nullptr, nullptr, &error);
  std::string text;
  if (utf8) {
    text = utf8;
  } else {
    // Without a converter the bytes would be invalid UTF-8 for the toolkit.
    g_error_free(error);
    text = "?";
  }
  g_free(utf8);
  return converted.emplace(euckr, std::move(text)).first->second.c_str();
}
