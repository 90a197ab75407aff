# tarvel-get, the downloader that starts the viewer as its own child.
find_package(CURL REQUIRED)

add_library(tarvel_get_core STATIC get_core.cc)
target_include_directories(tarvel_get_core PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
target_link_libraries(tarvel_get_core PUBLIC CURL::libcurl)

add_executable(tarvel-get tarvel-get.cc)
# Only for the viewer's file name rule, which needs no toolkit.
target_link_libraries(tarvel-get PRIVATE tarvel_get_core tarvel_decoders)
install(TARGETS tarvel-get RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${PROJECT_SOURCE_DIR}/man/tarvel-get.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
