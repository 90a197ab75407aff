// The colour table: for each tagged picture of the colour tests, how far from lcms2's
// own conversion (mean and 99th percentile CIE 1976 difference) the picture is shown
// as stored (what every picture was before profiles were read) and as converted.
//
//   build/plain/tests/colour_table
#include <cstdio>

#include "colour_support.h"

using namespace colour;

int main() {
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
