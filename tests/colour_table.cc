// The colour table: for each tagged picture of the colour tests, how far from lcms2's
// own conversion (mean and 99th percentile CIE 1976 difference) the picture is shown
// as stored (what every picture was before profiles were read) and as converted.
//
//   build/plain/tests/colour_table
//   build/plain/tests/colour_table --profile NAME > NAME.icc   (the tests' profiles, for
//       fixtures elsewhere: adobe-rgb, display-p3, prophoto, rec2020, gray18)
#include <cstdio>
#include <cstring>

#include "colour_support.h"

using namespace colour;

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "--profile") == 0) {
    const std::string name = argv[2];
    const Bytes icc = name == "adobe-rgb"    ? adobe_rgb()
                      : name == "display-p3" ? display_p3()
                      : name == "prophoto"   ? prophoto()
                      : name == "rec2020"    ? rec2020()
                      : name == "gray18"     ? gray18()
                                             : Bytes();
    if (icc.empty()) return 1;
    return std::fwrite(icc.data(), 1, icc.size(), stdout) == icc.size() ? 0 : 1;
  }
  std::printf("| picture | as stored: mean / p99 | converted: mean / p99 | conversion |\n");
  std::printf("|---|---|---|---|\n");
  for (const Case& c : tagged_cases()) {
    const Bytes want = reference_for(c);
    const Decoded ours = decode(c.stream);
    const Difference before = delta_e(decode(c.stream, false).rgb, want);
    const Difference after = delta_e(ours.rgb, want);
    std::printf("| %s | %.2f / %.2f | %.2f / %.2f | %s |\n", c.name.c_str(), before.mean,
                before.p99, after.mean, after.p99, ours.converted ? "made" : "none");
  }
  return 0;
}
