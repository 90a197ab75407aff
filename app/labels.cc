#include "labels.h"

#include <map>
#include <mutex>
#include <string>

#include "tarvelrefptr.h"

const char* viewer_label(const char* euckr) {
  // The stop label is first converted on the font preparation's thread.
  static std::mutex lock;
  static std::map<std::string, std::string> converted;
  const std::lock_guard<std::mutex> hold(lock);
  auto found = converted.find(euckr);
  if (found != converted.end()) return found->second.c_str();
  GError* error = nullptr;
  tarvel::GMemory<gchar> utf8(g_convert(euckr, -1, "UTF-8", "EUC-KR", nullptr, nullptr, &error));
  tarvel::GErrorPtr failure(error);
  // Without a converter the bytes would be invalid UTF-8 for the toolkit.
  std::string text = utf8 ? utf8.get() : "?";
  return converted.emplace(euckr, std::move(text)).first->second.c_str();
}
