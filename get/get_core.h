// The parts of tarvel-get that need neither a transfer nor a viewer: the command
// line, the file name a URL gives, and the progress line. Kept apart so that tests
// reach them without a server.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

struct GetOptions {
  std::string url;
  std::string file;    // empty: named by the URL's last segment, or else by the response
  long long rate = 0;  // bytes per second; 0: as fast as it comes
  bool force = false;  // replace an existing FILE
  std::string viewer;  // empty: the viewer beside this program, then PATH
  int timeout = 30;    // seconds without data (or without a connection) before giving up
  bool help = false;
};

constexpr int kGetExitOk = 0;
constexpr int kGetExitTransfer = 1;  // the transfer or the viewer failed, or FILE was not saved
constexpr int kGetExitRefused = 2;   // usage, or refused before anything was downloaded
constexpr int kGetExitStopped = 128 + 15;

extern const char kGetUsage[];

// Reads the command line (argv[0] is the program). False with *error set on a
// usage error.
bool parse_get_options(int argc, char** argv, GetOptions* options, std::string* error);

// Decodes %XX escapes; a '%' without two hex digits after it stays as it is.
std::string percent_decode(std::string_view text);

// The file name the URL gives: the last segment of its path, decoded. Empty, with
// *why set, when the URL cannot be parsed or gives no usable name (no segment, a
// dot segment, or one that decodes to a slash or a control character).
std::string file_name_from_url(const std::string& url, std::string* why);

// Whether FILE, not given, waits for the response's headers: the URL's last segment
// (decoded) names no kind the viewer takes. Otherwise the URL names FILE, or
// refuses to, before anything is downloaded.
bool file_name_waits_for_response(const std::string& url);

// The file name in a Content-Disposition value: filename*= (RFC 5987: UTF-8 or
// ISO-8859-1, percent-encoded) before filename= (a token or a quoted string), and
// of it only the last path segment, '/' and '\' both separating. Empty when the
// value names none.
std::string disposition_file_name(std::string_view value);

// The extension of the picture kind a Content-Type value names (image/png .png,
// image/webp .webp, image/jpeg .jpg, image/gif .gif; parameters ignored), or null.
const char* content_type_extension(std::string_view value);

// FILE as the final response names it, for a URL whose last segment names no kind:
// the Content-Disposition file name, else the URL's last segment plus the
// Content-Type's extension. Empty, with *why set, when neither gives a name, or
// when the name is one to refuse (see the definition); *why never quotes it then.
std::string file_name_from_response(const std::string& url, std::string_view disposition,
                                    std::string_view content_type, std::string* why);

// Checks FILE, given or taken from the URL, before anything is downloaded: false
// with *why set when it holds a control character (C0, DEL, or C1 in UTF-8: a
// newline or an escape in a name breaks listings, scripts and terminals) or is not
// a name the viewer takes. *why never quotes such a name.
bool check_file_name(const std::string& file, std::string* why);

// Checks FILE as the place to save into: a name the viewer takes (check_file_name),
// and not there already unless force (and then not a directory). False with *why
// set, a whole message.
bool check_target(const std::string& file, bool force, std::string* why);

// Checks that the URL parses and that this libcurl speaks its scheme.
bool check_url(const std::string& url, std::string* why);

// A running 64-bit FNV-1a checksum of the bytes handed to the viewer, so that the
// saved file can be checked against them without keeping them.
class ByteChecksum {
 public:
  void add(const char* data, size_t size);
  uint64_t value() const { return value_; }

 private:
  uint64_t value_ = 0xcbf29ce484222325;
};

// Checks that the file at path is a regular file holding exactly size bytes whose
// checksum is checksum: false with *why set when it cannot be read or differs.
bool file_holds(const std::string& path, long long size, uint64_t checksum, std::string* why);

// "1.5 MiB", "512 B".
std::string format_size(long long bytes);
// The progress line: bytes so far, the total and a percentage when the size is
// known (total < 0: unknown), and the mean rate.
std::string format_progress(long long bytes, long long total, double seconds);
