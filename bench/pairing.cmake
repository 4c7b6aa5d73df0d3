# pairing_load: many waiting QR registrations against a running gateway, then the scans
# that complete them (run it through pairing_load.sh, which starts the gateway).
add_executable(pairing_load ${CMAKE_CURRENT_LIST_DIR}/pairing_load.cpp)
# Replies are read back with the tests' own reader.
target_include_directories(pairing_load PRIVATE ${PROJECT_SOURCE_DIR}/tests)
