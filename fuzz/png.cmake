# PNG decoder fuzz target; seeds in seeds/png, replayed with the public corpus.
tarvel_fuzz_target(tarvel_fuzz_png png_fuzzer.cc tarvel_decoders tarvel_image_core tarvel_bytesink)
tarvel_fuzz_replay(tarvel_fuzz_png png)
