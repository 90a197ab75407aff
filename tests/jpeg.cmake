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

# Small streams declaring huge pictures, made byte by byte; the tests, the end-to-end
# test and bench/hostile_bench.sh (through make_jpeg_bombs) use the same ones.
add_library(tarvel_jpeg_bombs STATIC jpeg_bombs.cc)
target_include_directories(tarvel_jpeg_bombs PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
add_executable(make_jpeg_bombs make_jpeg_bombs.cc)
target_link_libraries(make_jpeg_bombs PRIVATE tarvel_jpeg_bombs)

tarvel_unit_test(jpeg_bomb_test jpeg_bomb_test.cc)
target_link_libraries(jpeg_bomb_test PRIVATE tarvel_jpeg_test_support tarvel_jpeg_bombs)
