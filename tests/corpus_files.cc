/*
 * Lists the corpus files of one kind as sorted relative paths, used as test parameters, and turns
 * each path into a gtest-safe test name.
 */
#include "corpus_files.h"

#include <algorithm>
#include <cctype>
#include <filesystem>

namespace fs = std::filesystem;

std::string corpus_folder(const std::string& kind) {
  return (fs::path(TARVEL_CORPUS_DIR) / kind).string();
}

std::vector<std::string> corpus_files(const std::string& kind,
                                      std::initializer_list<const char*> extensions) {
  const fs::path folder = corpus_folder(kind);
  std::vector<std::string> files;
  std::error_code ec;
  // An absent folder still yields one parameter, the empty name, so the suite has a case that can
  // skip rather than none.
  if (!fs::is_directory(folder, ec)) return {""};
  for (const auto& entry : fs::recursive_directory_iterator(folder, ec)) {
    const std::string ext = entry.path().extension().string();
    // Matching is exact and case-sensitive, dot included: ".GIF" does not match ".gif".
    if (entry.is_regular_file() &&
        std::any_of(extensions.begin(), extensions.end(), [&](const char* e) { return ext == e; }))
      files.push_back(fs::relative(entry.path(), folder).string());
  }
  // Directory iteration order is unspecified; sorting keeps parameter order and test names stable
  // between runs.
  std::sort(files.begin(), files.end());
  return files;
}

std::string corpus_test_name(const testing::TestParamInfo<std::string>& info) {
  std::string name = info.param.empty() ? "absent" : info.param;
  // For example "anim/a-1.gif" becomes "anim_a_1_gif".
  for (char& c : name)
    if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
  return name;
}
