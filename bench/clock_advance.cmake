# clock_advance: N waiting QR registrations answered 408 by one advance of the clock.
add_executable(clock_advance ${CMAKE_CURRENT_LIST_DIR}/clock_advance.cpp)
target_link_libraries(clock_advance PRIVATE local_gateway_lib)
# Replies are read back with the tests' own reader.
target_include_directories(clock_advance PRIVATE ${PROJECT_SOURCE_DIR}/tests)
