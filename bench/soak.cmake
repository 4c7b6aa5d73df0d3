# soak_load: a bounded mixed-traffic soak against a running gateway that checks every
# reply (run it through soak.sh, which starts the gateway and reads its memory).
add_executable(soak_load ${CMAKE_CURRENT_LIST_DIR}/soak_load.cpp)
target_link_libraries(soak_load PRIVATE Boost::headers PNG::PNG)
# Replies and pictures are read back with the tests' own helpers.
target_include_directories(soak_load PRIVATE ${PROJECT_SOURCE_DIR}/tests)
