# soak_load: a bounded mixed-traffic soak against a running gateway that checks every
# reply (run it through soak.sh, which starts the gateway and reads its memory).
include_guard(GLOBAL)
find_package(Boost 1.81 REQUIRED)
find_package(PNG REQUIRED)
add_executable(soak_load ${CMAKE_CURRENT_LIST_DIR}/soak_load.cpp)
target_compile_features(soak_load PRIVATE cxx_std_20)
target_link_libraries(soak_load PRIVATE Boost::headers PNG::PNG)
# Replies and pictures are read back with the tests' own helpers.
target_include_directories(soak_load PRIVATE ${PROJECT_SOURCE_DIR}/tests)
set_target_properties(soak_load PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
