// The Korean button labels. They are kept as EUC-KR (KS X 1001) bytes, the
// program's own encoding, and converted once for the toolkit, which takes UTF-8.
#pragma once

#define VIEWER_LABEL_STOP_EUCKR "\xc0\xfc\xbc\xdb\x20\xc1\xdf\xb4\xdc"            // stop transfer
#define VIEWER_LABEL_QUIT_EUCKR "\xb3\xa1\xb3\xbb\xb1\xe2"                        // quit
#define VIEWER_LABEL_DELETE_EUCKR "\xc6\xc4\xc0\xcf\x20\xc1\xf6\xbf\xec\xb1\xe2"  // delete file
#define VIEWER_LABEL_DELETE_QUIT_EUCKR \
  "\xc6\xc4\xc0\xcf\x20\xc1\xf6\xbf\xec\xb0\xed\x20\xb3\xa1\xb3\xbb\xb1\xe2"  // delete and quit

// The label in UTF-8; converted on first use and kept for the life of the process.
// Callable from any thread.
const char* viewer_label(const char* euckr);
