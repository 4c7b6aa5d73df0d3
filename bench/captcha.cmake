# captcha_bench: the cost of a CAPTCHA challenge (creation, picture, base64) and the
# memory that a live challenge holds.
find_package(benchmark REQUIRED)
add_executable(captcha_bench ${CMAKE_CURRENT_LIST_DIR}/captcha_bench.cpp)
target_link_libraries(captcha_bench PRIVATE platform_captcha benchmark::benchmark_main)
