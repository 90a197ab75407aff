# The PNG baseline: libpng's whole-file decode as a program (bench/run_tool_bench.sh).
add_executable(png_whole png_whole.cc)
target_link_libraries(png_whole PRIVATE PkgConfig::PNG)
