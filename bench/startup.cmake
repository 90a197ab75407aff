# Start-up benchmark helpers (bench/viewer_bench.sh): the bare-window baseline and a
# timer that waits for a window's MapNotify.
pkg_check_modules(X11 REQUIRED IMPORTED_TARGET x11)
add_executable(bare_window bare_window.cc)
target_link_libraries(bare_window PRIVATE PkgConfig::GTK3)
add_executable(map_timer map_timer.cc)
target_link_libraries(map_timer PRIVATE PkgConfig::X11)
