# JPEG decoder tests: streams made with libjpeg's compressor, and the public corpus.
add_library(tarvel_jpeg_test_support STATIC jpeg_support.cc)
target_link_libraries(tarvel_jpeg_test_support PUBLIC tarvel_test_support tarvel_decoders)

tarvel_unit_test(jpeg_decoder_test jpeg_decoder_test.cc)
target_link_libraries(jpeg_decoder_test PRIVATE tarvel_jpeg_test_support)

tarvel_unit_test(jpeg_corpus_test jpeg_corpus_test.cc)
target_link_libraries(jpeg_corpus_test PRIVATE tarvel_jpeg_test_support)

# Damaged streams whose picture depends on how much input the library holds; the
# reason the fuzz target's pixel comparison is limited.
tarvel_unit_test(jpeg_damaged_test jpeg_damaged_test.cc)
target_link_libraries(jpeg_damaged_test PRIVATE tarvel_jpeg_test_support)
target_compile_definitions(jpeg_damaged_test PRIVATE
  TARVEL_TEST_DATA_DIR="${CMAKE_CURRENT_SOURCE_DIR}/data")
