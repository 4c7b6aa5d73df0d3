# pace_server: the HTTP layer alone, each exchange paced as its target asks (for pace.sh).
add_executable(pace_server ${CMAKE_CURRENT_LIST_DIR}/pace_server.cpp)
target_link_libraries(pace_server PRIVATE platform_http)
