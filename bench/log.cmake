# log_bench: what a log line costs the thread that writes it.
add_executable(log_bench ${CMAKE_CURRENT_LIST_DIR}/log_bench.cpp)
target_link_libraries(log_bench PRIVATE platform_log benchmark::benchmark_main)
