# Animation: the frames a decoder reports, the compositor against ImageMagick's
# coalesced frames, and tarvel-decode --frame.
tarvel_unit_test(animation_test animation_test.cc)
target_link_libraries(animation_test PRIVATE tarvel_gif_test_support tarvel_decoders)
target_compile_definitions(animation_test PRIVATE TARVEL_DECODE_PATH="$<TARGET_FILE:tarvel-decode>")
add_dependencies(animation_test tarvel-decode)

# The real viewer playing animations, started by a real parent (needs an X display).
tarvel_e2e_test(animation_e2e_test animation_e2e_test.cc)
target_link_libraries(animation_e2e_test PRIVATE tarvel_gif_test_support tarvel_webp_test_support
  tarvel_animation_shapes)

# Animations whose frames declare far more than their data draw: the compositor's work
# against the stream's size, for a frame asked for by number and for rounds of a loop.
add_library(tarvel_animation_shapes STATIC animation_shapes.cc)
target_link_libraries(tarvel_animation_shapes PUBLIC tarvel_gif_test_support)
tarvel_unit_test(animation_storm_test animation_storm_test.cc)
target_link_libraries(animation_storm_test PRIVATE tarvel_animation_shapes tarvel_decoders)
