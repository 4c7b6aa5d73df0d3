# json_memory: peak memory of reading the costliest JSON bodies of a given size.
add_executable(json_memory ${CMAKE_CURRENT_LIST_DIR}/json_memory.cpp)
target_link_libraries(json_memory PRIVATE platform_json)
# The bodies are built with the JSON tests' own helpers.
target_include_directories(json_memory PRIVATE ${PROJECT_SOURCE_DIR}/tests)
