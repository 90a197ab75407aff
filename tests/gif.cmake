# GIF decoder tests. The builder encodes test streams; giflib is the reference for
# the LZW stage and for the public corpus.
find_path(GIFLIB_INCLUDE_DIR gif_lib.h)
find_library(GIFLIB_LIBRARY gif)

add_library(tarvel_gif_test_support STATIC gif_builder.cc)
target_include_directories(tarvel_gif_test_support PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})

tarvel_unit_test(gif_stream_test gif_stream_test.cc)
target_link_libraries(gif_stream_test PRIVATE tarvel_gif_test_support tarvel_decoders)

tarvel_unit_test(gif_lzw_test gif_lzw_test.cc)
target_link_libraries(gif_lzw_test PRIVATE tarvel_gif_test_support tarvel_decoders ${GIFLIB_LIBRARY})
target_include_directories(gif_lzw_test PRIVATE ${GIFLIB_INCLUDE_DIR})

tarvel_unit_test(gif_corpus_test gif_corpus_test.cc)
target_link_libraries(gif_corpus_test PRIVATE tarvel_decoders ${GIFLIB_LIBRARY})
target_include_directories(gif_corpus_test PRIVATE ${GIFLIB_INCLUDE_DIR})
