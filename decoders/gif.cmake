# The GIF decoder: the stream decoder and its LZW stage.
target_sources(tarvel_decoders PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/tarvelgif.cc
  ${CMAKE_CURRENT_LIST_DIR}/tarvelgiflzw.cc)
target_compile_definitions(tarvel_decoders PUBLIC TARVEL_HAVE_GIF)

# Fuzzing and sanitizer builds abort on any store outside the row or table index out
# of range, right where it happens.
if(TARVEL_FUZZ OR TARVEL_SANITIZE)
  set_source_files_properties(
    ${CMAKE_CURRENT_LIST_DIR}/tarvelgif.cc ${CMAKE_CURRENT_LIST_DIR}/tarvelgiflzw.cc
    PROPERTIES COMPILE_DEFINITIONS TARVEL_GIF_CHECKED)
endif()
