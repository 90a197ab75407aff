// tarvel-get's command line, the file name it takes from a URL or is given, and
// its check of the saved file.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "get_core.h"

namespace {

// Builds an argv as main would get it: the program name first, then pointers into the strings of
// args, then a trailing null. args is taken by value, so those pointers stay valid until
// parse_get_options returns.
bool parse(std::vector<std::string> args, GetOptions* options, std::string* error) {
  args.insert(args.begin(), "tarvel-get");
  std::vector<char*> argv;
  // a.data() gives a writable char* into each string. No string is resized after the insert above,
  // so the pointers hold.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  // argc counts the strings but not the trailing null. For example, {"u"} gives argc 2:
  // "tarvel-get" and "u".
  return parse_get_options(int(args.size()), argv.data(), options, error);
}

// Each case gives the arguments and every field expected after parsing. Fields no argument sets
// must keep what the first case shows: empty file and viewer, rate 0, force false, timeout 30.
TEST(GetOptions, AcceptedCommandLines) {
  struct Case {
    std::vector<std::string> args;
    std::string url, file, viewer;
    long long rate;
    bool force;
    int timeout;
  };
  const std::vector<Case> cases = {
      {{"http://h/a.gif"}, "http://h/a.gif", "", "", 0, false, 30},
      {{"--rate", "500", "--force", "u", "f.gif"}, "u", "f.gif", "", 500, true, 30},
      {{"--rate=7", "--viewer=/v", "--timeout=3", "u"}, "u", "", "/v", 7, false, 3},
      {{"u", "--force", "f.gif"}, "u", "f.gif", "", 0, true, 30},  // options anywhere
      {{"--", "-u", "-f.gif"}, "-u", "-f.gif", "", 0, false, 30},  // operands after --
      {{"-", "f.gif"}, "-", "f.gif", "", 0, false, 30},
  };
  for (const Case& c : cases) {
    // All cases share the assertions below, so the trace prints the failing case's arguments.
    SCOPED_TRACE(testing::PrintToString(c.args));
    GetOptions o;
    std::string error;
    // ASSERT ends the whole test at the first refused command line, and the parser's own message
    // is shown.
    ASSERT_TRUE(parse(c.args, &o, &error)) << error;
    EXPECT_EQ(o.url, c.url);
    EXPECT_EQ(o.file, c.file);
    EXPECT_EQ(o.viewer, c.viewer);
    EXPECT_EQ(o.rate, c.rate);
    EXPECT_EQ(o.force, c.force);
    EXPECT_EQ(o.timeout, c.timeout);
  }
}

// Each refused command line is paired with a piece its message must contain, so wording around
// that piece may change. The cases cover a missing URL, a third operand, rates that are zero,
// negative, suffixed or beyond long long, a trailing option without a value, timeout zero, an
// empty viewer, a value given to --force, an unknown option and an empty FILE.
TEST(GetOptions, UsageErrors) {
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{}, "no URL"},
      {{"u", "f.gif", "g.gif"}, "too many"},
      {{"--rate", "0", "u"}, "--rate"},
      {{"--rate", "-5", "u"}, "--rate"},
      {{"--rate", "1k", "u"}, "--rate"},
      {{"--rate", "99999999999999999999999", "u"}, "--rate"},
      {{"u", "--rate"}, "needs a value"},
      {{"--timeout", "0", "u"}, "--timeout"},
      {{"--viewer=", "u"}, "--viewer"},
      {{"--force=yes", "u"}, "unknown option"},
      {{"-x", "u"}, "unknown option"},
      {{"u", ""}, "FILE is empty"},
  };
  for (const auto& [args, says] : cases) {
    SCOPED_TRACE(testing::PrintToString(args));
    GetOptions o;
    std::string error;
    EXPECT_FALSE(parse(args, &o, &error));
    // A refusal must always leave a reason, and the full text is printed on failure.
    EXPECT_NE(error.find(says), std::string::npos) << error;
  }
}

// named pairs each URL with the name its decoded last path segment gives, ignoring query and
// fragment. unnamed pairs each URL with part of the reason no name comes back.
TEST(GetFileName, FromUrl) {
  const std::vector<std::pair<std::string, std::string>> named = {
      {"http://h/a/b/photo.gif", "photo.gif"},
      {"http://h/photo.gif?size=big#top", "photo.gif"},
      {"https://h:8080/my%20photo%21.JPG", "my photo!.JPG"},
      {"ftp://h/pub/x.gif", "x.gif"},
      {"file:///tmp/dir/pic.jpg", "pic.jpg"},
      {"h.example/pic.gif", "pic.gif"},         // scheme guessed, as the transfer does
      {"http://h/50%25%zz.gif", "50%%zz.gif"},  // a stray '%' stays
      {"http://h/a/../b.gif", "b.gif"},
      {"http://h/caf%C3%A9%C2%A0.gif", "caf\u00e9\u00a0.gif"},  // UTF-8 next to C1 stays
  };
  for (const auto& [url, name] : named) {
    std::string why;
    // why only explains a failure; its content is not checked on success.
    EXPECT_EQ(file_name_from_url(url, &why), name) << url << ": " << why;
  }
  // The case with both %2F and %0A expects the control character to be reported, so that reason
  // takes precedence over the slash.
  const std::vector<std::pair<std::string, std::string>> unnamed = {
      {"http://h/", "without a file name"},
      {"http://h", "without a file name"},
      {"http://h/dir/?x=a.gif", "without a file name"},
      {"http://h/a%2Fb.gif", "holds a slash"},
      {"http://h/a%2fb.gif", "holds a slash"},
      {"http://h/a%00.gif", "control character U+0000"},
      {"http://h/nl%0aname.gif", "control character U+000A"},
      {"http://h/%1b%5b2J.gif", "control character U+001B"},
      {"http://h/a%7F.gif", "control character U+007F"},
      {"http://h/a%C2%85.gif", "control character U+0085"},  // C1 NEL, as UTF-8
      {"http://h/a%C2%9F.gif", "control character U+009F"},
      {"http://h/a%2F%0A.gif", "control character U+000A"},  // not quoted for the slash
      {"http://h/%2E%2E", "'..'"},
      {"http://[::1", "not a usable URL"},
  };
  for (const auto& [url, says] : unnamed) {
    std::string why;
    // A refused URL yields an empty name, never a partial one.
    EXPECT_EQ(file_name_from_url(url, &why), "") << url;
    EXPECT_NE(why.find(says), std::string::npos) << url << ": " << why;
  }
}

// The extension match takes only certain spellings: "b.JPG" and "my photo.GIF" pass, while "a.Gif"
// and "a.Png" are refused. A name with a control character is refused before its extension is
// looked at, as the "end.gif\r" case shows.
TEST(GetFileName, CheckedBeforeDownloading) {
  for (const char* name : {"a.gif", "b.JPG", "my photo.GIF", "caf\u00e9.jpg", "-x.gif",
                           "a\u00a0.gif", "c.png", "d.WEBP", "e.jpeg"}) {
    std::string why;
    EXPECT_TRUE(check_file_name(name, &why)) << name << ": " << why;
  }
  const std::vector<std::pair<std::string, std::string>> refused = {
      {"new\nline.gif", "FILE holds the control character U+000A"},
      {"tab\t.gif", "U+0009"},
      {"\x1b[2J.jpg", "U+001B"},
      {"del\x7f.gif", "U+007F"},
      {"nel\xc2\x85.gif", "U+0085"},
      {"end.gif\r", "U+000D"},  // before the kind: the name is never quoted
      {"a.bmp", "a.bmp: the viewer shows only files named *.jpg, *.JPG, *.gif"},
      {"a.Gif", "*.gif"},
      {"a.Png", "*.png"},
  };
  for (const auto& [name, says] : refused) {
    std::string why;
    EXPECT_FALSE(check_file_name(name, &why)) << name;
    EXPECT_NE(why.find(says), std::string::npos) << why;
  }
}

// These cases show that a URL without an accepted picture extension waits for the response, even
// one whose segment has a newline. A URL naming a .gif, .jpeg or .webp file does not wait, even
// one refused for a control character or an encoded slash, and neither does an unusable URL.
TEST(GetFileName, WaitsForTheResponseWhenTheUrlNamesNoPicture) {
  for (const char* url : {"http://h/img/12345", "http://h/download?id=7", "http://h/",
                          "http://h/a.Png", "http://h/..", "http://h/a%0Ab"})
    EXPECT_TRUE(file_name_waits_for_response(url)) << url;
  // Named by the URL, or refused by it as ever.
  for (const char* url : {"http://h/a.gif", "http://h/b.jpeg", "http://h/c.webp",
                          "http://h/nl%0aname.gif", "http://h/a%2Fb.gif", "http://[::1"})
    EXPECT_FALSE(file_name_waits_for_response(url)) << url;
}

// The cases show case-insensitive parameter names and no type needed. Quoted strings may hold
// backslash escapes and semicolons. filename* wins in either order when its charset is UTF-8 or
// ISO-8859-1, else the plain filename is used. Only the part after the last '/' or '\\' is kept,
// and "" means no name.
TEST(GetFileName, FromContentDisposition) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"attachment; filename=a.png", "a.png"},
      {"attachment; filename=\"my photo.jpg\"", "my photo.jpg"},
      {"inline;filename = \"q\\\"uote;d.gif\"  ; size=3", "q\"uote;d.gif"},
      {"ATTACHMENT; FILENAME=\"up.gif\"", "up.gif"},
      {"filename=no-type.gif", "no-type.gif"},  // the type left out
      // filename* before filename, wherever it stands; UTF-8 and ISO-8859-1.
      {"attachment; filename*=UTF-8''caf%C3%A9.gif; filename=cafe.gif", "caf\u00e9.gif"},
      {"attachment; filename=cafe.gif; filename*=utf-8'fr'caf%C3%A9.gif", "caf\u00e9.gif"},
      {"attachment; filename*=iso-8859-1'en'caf%E9.gif", "caf\u00e9.gif"},
      {"attachment; filename*=KOI8-R''x.gif; filename=fallback.gif", "fallback.gif"},
      {"attachment; filename*=UTF-8caf.gif; filename=fallback.gif", "fallback.gif"},
      // Only the last segment, '/' and '\\' alike.
      {"attachment; filename=\"../../x.png\"", "x.png"},
      {"attachment; filename=\"C:\\\\Users\\\\a.jpg\"", "a.jpg"},
      {"attachment; filename*=UTF-8''..%2F..%2Fetc%2Fy.gif", "y.gif"},
      {"attachment; filename=\"dir/\"", ""},
      // No name.
      {"attachment", ""},
      {"", ""},
      {"attachment; name=\"a.gif\"", ""},
      {"attachment; filename=", ""},
  };
  // An empty std::string is the only sign that no name was found.
  for (const auto& [value, name] : cases) EXPECT_EQ(disposition_file_name(value), name) << value;
}

// The media type is matched ignoring case, surrounding spaces and parameters. image/jpeg maps to
// ".jpg", not ".jpeg". Anything else gives nullptr, including near misses such as image/pngx and
// image/svg+xml.
TEST(GetFileName, ExtensionFromContentType) {
  const std::vector<std::pair<std::string, const char*>> cases = {
      {"image/png", ".png"},
      {"image/webp", ".webp"},
      {"image/jpeg", ".jpg"},
      {"image/gif", ".gif"},
      {"IMAGE/GIF", ".gif"},
      {" image/png ; charset=binary", ".png"},
      {"image/svg+xml", nullptr},
      {"text/html; charset=utf-8", nullptr},
      {"image/pngx", nullptr},
      {"", nullptr},
      {"application/octet-stream", nullptr},
  };
  for (const auto& [value, extension] : cases) {
    const char* got = content_type_extension(value);
    // EXPECT_STREQ counts two nullptr as equal, so unmapped types compare with the null
    // expectations.
    EXPECT_STREQ(got, extension) << value;
  }
}

// What the response names, and what of it is refused (*why never quotes a name
// with a control character).
TEST(GetFileName, FromTheResponse) {
  // The segment "12345" has no extension and the query is dropped, so with image/png the name
  // becomes "12345.png". A Content-Disposition name is taken before anything built from the URL.
  const std::string url = "http://h/img/12345?size=2";
  const struct {
    std::string url, disposition, type;
    std::string name;  // "": refused
    std::string says;
  } cases[] = {
      {url, "", "image/png", "12345.png", ""},
      {url, "attachment; filename=b.jpg", "image/png", "b.jpg", ""},  // the file name first
      {url, "attachment", "image/webp", "12345.webp", ""},
      {url, "attachment; filename=\"../../x.png\"", "", "x.png", ""},
      {url, "attachment; filename=report.pdf", "", "report.pdf", ""},  // refused later, by kind
      {url, "", "text/html", "", "nor the response names a picture file"},
      {url, "", "", "", "nor the response names a picture file"},
      {"http://h/", "", "image/gif", "", "without a file name, and the response gives none"},
      {"http://h/a%0Ab", "", "image/gif", "", "control character U+000A"},
      {url, "attachment; filename=\"a\x1b[2J.gif\"", "", "", "control character U+001B"},
      {url, "attachment; filename*=UTF-8''a%C2%85.gif", "", "", "control character U+0085"},
      {url, "attachment; filename=\"..\"", "", "", "is '..'"},
      {url, "attachment; filename=\"a/.\"", "", "", "is '.'"},
      {url, "attachment; filename=\"a/\"", "", "", "ends without a file name"},
      {url, "attachment; filename=-rf.gif", "", "", "starts with '-'"},
      {"http://h/-rf", "", "image/gif", "", "starts with '-'"},
      {url, "attachment; filename=.profile.gif", "", "", "starts with '.'"},
      {url, "attachment; filename=\"caf\xe9.gif\"", "", "", "not UTF-8"},
      {url, "attachment; filename=" + std::string(252, 'n') + ".gif", "", "", "longer than"},
  };
  // For accepted cases says is empty, which find always matches at position 0, so only refusals
  // really test why.
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.url + " | " + c.disposition + " | " + c.type));
    std::string why;
    EXPECT_EQ(file_name_from_response(c.url, c.disposition, c.type, &why), c.name);
    EXPECT_NE(why.find(c.says), std::string::npos) << why;
    if (c.name.empty()) {
      // find_first_of searches single bytes, so 0x85 also catches the second byte of U+0085 in
      // UTF-8 (C2 85). No refused name may reach why with these bytes raw.
      EXPECT_EQ(why.find_first_of("\n\x1b\x85"), std::string::npos) << "a control character quoted";
    }
  }
  // Just short enough.
  std::string why;
  // 251 'n's plus ".gif" makes 255 bytes, which is accepted. The 252-'n' case above makes 256
  // bytes and is refused as too long.
  const std::string longest = std::string(251, 'n') + ".gif";
  EXPECT_EQ(file_name_from_response(url, "a; filename=" + longest, "", &why), longest);
}

// The saved file against the bytes sent, summed as tarvel-get sums them: in pieces.
TEST(GetSavedFile, HoldsExactlyTheBytesSent) {
  // mkdtemp replaces the six X's in place, so dir_template then holds the path of the folder it
  // made.
  char dir_template[] = "/tmp/get_core_test.XXXXXX";
  ASSERT_NE(mkdtemp(dir_template), nullptr);
  const std::string dir = dir_template, path = dir + "/saved.gif";
  std::string sent(100000, '\0');
  // Truncation keeps the low 8 bits; e.g. i=251 gives 1757+1=1758, low byte 222. Adding i/251
  // shifts the pattern so it does not simply repeat.
  for (size_t i = 0; i < sent.size(); ++i) sent[i] = char(i * 7 + i / 251);
  ByteChecksum checksum;
  // The sum is fed in 777-byte pieces, the last one 100000-128*777=544 bytes. file_holds must
  // reach the same value however it reads the file.
  for (size_t at = 0; at < sent.size(); at += 777)
    checksum.add(sent.data() + at, std::min<size_t>(777, sent.size() - at));
  const long long size = (long long)sent.size();

  std::string swapped = sent;
  // Bytes 10 and 20 are 70 and 140. Swapping them keeps the size and the set of byte values, so
  // only an order-sensitive checksum tells the files apart.
  std::swap(swapped[10], swapped[20]);
  struct Case {
    const char* what;
    bool exists;
    std::string bytes;
    std::string says;  // "": holds them
  };
  // The size is reported before the content; e.g. a file one byte short says 99999 bytes.
  const std::vector<Case> cases = {
      {"the same bytes", true, sent, ""},
      {"no file", false, "", "not saved: No such file or directory"},
      {"empty", true, "", "it holds 0 bytes, not the 100000 downloaded"},
      {"one byte short", true, sent.substr(1), "it holds 99999 bytes"},
      {"one byte more", true, sent + "x", "it holds 100001 bytes"},
      {"two bytes swapped", true, swapped, "differ from the ones downloaded"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // unlink clears what the previous case left. For "no file" nothing is written, so the open
    // fails with ENOENT.
    unlink(path.c_str());
    // The temporary ofstream closes at the end of the statement, so the bytes are written out
    // before file_holds reads them.
    if (c.exists) std::ofstream(path, std::ios::binary) << c.bytes;
    std::string why;
    // Only "the same bytes" must pass; every case also checks why's text.
    EXPECT_EQ(file_holds(path, size, checksum.value(), &why), c.says.empty());
    EXPECT_NE(why.find(c.says), std::string::npos) << why;
  }

  // Nothing sent and an empty file: a whole download too.
  std::ofstream(path, std::ios::binary | std::ios::trunc).close();
  std::string why;
  // A default ByteChecksum's value is the sum of no bytes, matching an empty file of size 0.
  EXPECT_TRUE(file_holds(path, 0, ByteChecksum().value(), &why)) << why;

  // Something else in the file's place is not read, and a FIFO does not hang the check.
  unlink(path.c_str());
  // Opening a FIFO for reading would block until a writer came, so the check must refuse it by its
  // type first.
  ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
  EXPECT_FALSE(file_holds(path, 0, ByteChecksum().value(), &why));
  EXPECT_NE(why.find("not a regular file"), std::string::npos) << why;
  unlink(path.c_str());
  // The test's own folder is refused the same way, then removed now that it is empty.
  EXPECT_FALSE(file_holds(dir, 0, ByteChecksum().value(), &why));
  EXPECT_NE(why.find("not a regular file"), std::string::npos) << why;
  rmdir(dir.c_str());
}

// The arguments are bytes done, the total (-1 when unknown) and seconds elapsed. The rate is
// done/seconds, e.g. 1536/2.0 = 768 B/s, and 3<<20 is 3 MiB. Bytes below 1024 print whole, larger
// ones with one decimal. 0 of 0 shows 100%, and zero seconds shows 0 B/s.
TEST(GetProgress, PercentOnlyWhenTheSizeIsKnown) {
  EXPECT_EQ(format_progress(1536, 3072, 2.0), "1.5 KiB of 3.0 KiB (50%), 768 B/s");
  EXPECT_EQ(format_progress(1536, -1, 2.0), "1.5 KiB, 768 B/s");
  EXPECT_EQ(format_progress(0, 0, 0.0), "0 B of 0 B (100%), 0 B/s");
  EXPECT_EQ(format_progress(3 << 20, 6 << 20, 1.0), "3.0 MiB of 6.0 MiB (50%), 3.0 MiB/s");
}

}  // namespace
