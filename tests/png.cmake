# PNG decoder tests: streams made with libpng's writer or chunk by chunk, libpng's
# whole-file decode as the reference, and the public corpus.
add_library(tarvel_png_test_support STATIC png_support.cc)
target_link_libraries(tarvel_png_test_support PUBLIC tarvel_test_support tarvel_decoders)

tarvel_unit_test(png_decoder_test png_decoder_test.cc)
target_link_libraries(png_decoder_test PRIVATE tarvel_png_test_support)

tarvel_unit_test(png_corpus_test png_corpus_test.cc)
target_link_libraries(png_corpus_test PRIVATE tarvel_png_test_support)

tarvel_unit_test(png_hostile_test png_hostile_test.cc)
target_link_libraries(png_hostile_test PRIVATE tarvel_png_test_support)

# Pictures turned as their eXIf chunk says.
tarvel_unit_test(png_orientation_test png_orientation_test.cc)
target_link_libraries(png_orientation_test PRIVATE tarvel_png_test_support)
