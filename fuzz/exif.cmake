# Exif orientation parser fuzz target; seeds in seeds/exif, replayed with the public
# JPEG files, whose APP1 segments it parses.
tarvel_fuzz_target(tarvel_fuzz_exif exif_fuzzer.cc tarvel_decoders)
tarvel_fuzz_replay(tarvel_fuzz_exif exif jpeg)
