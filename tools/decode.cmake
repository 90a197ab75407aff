# The headless decode tool: the viewer's decoders into an in-memory picture, as PPM.
add_executable(tarvel-decode tarvel-decode.cc)
target_link_libraries(tarvel-decode PRIVATE tarvel_decoders tarvel_image_core tarvel_bytesink)
