# pairing_load: many waiting QR registrations against a running gateway, then the scans
# that complete them (run it through pairing_load.sh, which starts the gateway).
include_guard(GLOBAL)
add_executable(pairing_load ${CMAKE_CURRENT_LIST_DIR}/pairing_load.cpp)
target_compile_features(pairing_load PRIVATE cxx_std_20)
# Replies are read back with the tests' own reader.
target_include_directories(pairing_load PRIVATE ${PROJECT_SOURCE_DIR}/tests)
set_target_properties(pairing_load PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
