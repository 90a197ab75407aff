# GIF decoder fuzz target; seeds in seeds/gif, replayed with the public corpus.
tarvel_fuzz_target(tarvel_fuzz_gif gif_fuzzer.cc tarvel_decoders)
tarvel_fuzz_replay(tarvel_fuzz_gif gif)
