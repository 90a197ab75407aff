// The image kind by name (the one table the three programs share) and by the
// stream's first bytes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tarvelkind.h"

namespace {

using namespace std::string_literals;

// A pattern matches only in all lower or all upper case. It matches the name's end as a whole, so
// the last extension decides the kind.
TEST(KindByName, PatternsAreMatchedWholeAndInOneCase) {
  const struct {
    const char* name;
    TarvelImageKind kind;
  } cases[] = {
      {"a.jpg", TARVEL_KIND_JPEG},
      {"a.JPG", TARVEL_KIND_JPEG},
      {"a.jpeg", TARVEL_KIND_JPEG},
      {"a.JPEG", TARVEL_KIND_JPEG},
      {"a.gif", TARVEL_KIND_GIF},
      {"a.GIF", TARVEL_KIND_GIF},
      {"a.png", TARVEL_KIND_PNG},
      {"a.PNG", TARVEL_KIND_PNG},
      {"a.webp", TARVEL_KIND_WEBP},
      {"a.WEBP", TARVEL_KIND_WEBP},
      // '*' matches slashes and leading dots: paths and bare extensions count.
      {"dir/sub/p.png", TARVEL_KIND_PNG},
      {".webp", TARVEL_KIND_WEBP},
      {"x.gif.jpg", TARVEL_KIND_JPEG},
      // Mixed case, other extensions, nothing after the dot: no kind.
      {"a.Png", TARVEL_KIND_NONE},
      {"a.Jpeg", TARVEL_KIND_NONE},
      {"a.WebP", TARVEL_KIND_NONE},
      {"a.bmp", TARVEL_KIND_NONE},
      {"a.png.txt", TARVEL_KIND_NONE},
      {"png", TARVEL_KIND_NONE},
      {"", TARVEL_KIND_NONE},
  };
  // The failing name is streamed into the message; a null name must give no kind rather than fail.
  for (const auto& c : cases) EXPECT_EQ(tarvel_kind_for_name(c.name), c.kind) << c.name;
  EXPECT_EQ(tarvel_kind_for_name(nullptr), TARVEL_KIND_NONE);
}

// GIF needs all six bytes with 87a or 89a; JPEG needs FF D8 FF; PNG needs all eight bytes. WebP
// takes RIFF, any four size bytes, then WEBP.
TEST(KindByBytes, SignaturesAndTheirNearMisses) {
  const std::string png("\x89PNG\r\n\x1a\n", 8);
  const struct {
    std::string bytes;
    TarvelImageKind kind;
  } cases[] = {
      {"GIF87a", TARVEL_KIND_GIF},
      {"GIF89a\x01\x00"s, TARVEL_KIND_GIF},
      {"GIF88a", TARVEL_KIND_NONE},
      {"gif89a", TARVEL_KIND_NONE},
      {"GIF89", TARVEL_KIND_NONE},  // too short to tell
      {"\xFF\xD8\xFF", TARVEL_KIND_JPEG},
      {"\xFF\xD8\xFE", TARVEL_KIND_NONE},
      {png, TARVEL_KIND_PNG},
      {png.substr(0, 7), TARVEL_KIND_NONE},
      {"\x89PNG\r\n\x1a\r", TARVEL_KIND_NONE},  // a signature mangled by a text transfer
      {"RIFF\x10\x00\x00\x00WEBPVP8 "s, TARVEL_KIND_WEBP},
      {"RIFF\xff\xff\xff\xffWEBP", TARVEL_KIND_WEBP},
      {"RIFF\x10\x00\x00\x00WAVE"s, TARVEL_KIND_NONE},
      {"RIFF\x10\x00\x00\x00WEB"s, TARVEL_KIND_NONE},
      {"", TARVEL_KIND_NONE},
  };
  for (const auto& c : cases) {
    // The std::string literals and explicit lengths keep embedded zero bytes in the count passed
    // on.
    const auto* b = reinterpret_cast<const guchar*>(c.bytes.data());
    EXPECT_EQ(tarvel_kind_for_bytes(b, c.bytes.size()), c.kind) << testing::PrintToString(c.bytes);
  }
}

// Each kind's extension, appended to a base name, must map back to that kind. Its name must not be
// the fallback "unknown".
TEST(KindNames, EveryKindHasANameAndAnExtensionThatMapsBack) {
  for (TarvelImageKind k : {TARVEL_KIND_JPEG, TARVEL_KIND_GIF, TARVEL_KIND_PNG, TARVEL_KIND_WEBP}) {
    const std::string file = std::string("x") + tarvel_kind_extension(k);
    EXPECT_EQ(tarvel_kind_for_name(file.c_str()), k) << file;
    EXPECT_STRNE(tarvel_kind_name(k), "unknown");
  }
  // The none kind has no extension and yields null.
  EXPECT_EQ(tarvel_kind_extension(TARVEL_KIND_NONE), nullptr);
}

}  // namespace
