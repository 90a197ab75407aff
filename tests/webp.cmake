# WebP decoder tests: streams made with libwebp's encoders (the animation encoder is
# in libwebpmux), and the public conformance files.
pkg_check_modules(WEBPMUX REQUIRED IMPORTED_TARGET libwebpmux)

add_library(tarvel_webp_test_support STATIC webp_support.cc)
target_link_libraries(tarvel_webp_test_support PUBLIC tarvel_test_support tarvel_decoders
  PkgConfig::WEBPMUX)

tarvel_unit_test(webp_decoder_test webp_decoder_test.cc)
target_link_libraries(webp_decoder_test PRIVATE tarvel_webp_test_support)

# Pictures turned as their EXIF chunk says.
tarvel_unit_test(webp_orientation_test webp_orientation_test.cc)
target_link_libraries(webp_orientation_test PRIVATE tarvel_webp_test_support)

# Hostile streams: each case runs in a process of its own under CTest, so that the
# rise of the peak resident set it measures is its own.
tarvel_unit_test(webp_hostile_test webp_hostile_test.cc)
target_link_libraries(webp_hostile_test PRIVATE tarvel_webp_test_support)
