# captcha_bench: the cost of a CAPTCHA challenge (creation, picture, base64) and the
# memory that a live challenge holds.
add_executable(captcha_bench ${CMAKE_CURRENT_LIST_DIR}/captcha_bench.cpp)
target_link_libraries(captcha_bench PRIVATE platform_captcha benchmark::benchmark_main)

# captcha_samples: writes pictures and their digits for bench/captcha_legibility.sh.
add_executable(captcha_samples ${CMAKE_CURRENT_LIST_DIR}/captcha_samples.cpp)
target_link_libraries(captcha_samples PRIVATE platform_captcha PNG::PNG)
target_include_directories(captcha_samples PRIVATE ${PROJECT_SOURCE_DIR}/tests)  # its PNG reader
