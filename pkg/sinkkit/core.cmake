# Area "core" of the common kit: Go-compatible JSON and content hashes, small helpers, the
# size-capped bundler, the INI reader, the ticker and the time-limited cache.
add_library(sinkkit_core
  ${CMAKE_CURRENT_LIST_DIR}/gojson.cc
  ${CMAKE_CURRENT_LIST_DIR}/hash.cc)
target_link_libraries(sinkkit_core PUBLIC base sinkkit_log OpenSSL::Crypto)

orvel_test(sinkkit_core_test
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/gojson_test.cc
  DEPS sinkkit_core)
