# ledger_bench: memory per ledger key and the cost of a request's ledger steps.
add_executable(ledger_bench ${CMAKE_CURRENT_LIST_DIR}/ledger_bench.cpp)
target_link_libraries(ledger_bench PRIVATE local_gateway_lib benchmark::benchmark_main)
