# Area "core" of the common kit: Go-compatible JSON, the nesting bound of JSON readers, content
# hashes, small helpers, the size-capped bundler, the INI reader, the ticker and the time-limited
# cache.
add_library(sinkkit_core
  ${CMAKE_CURRENT_LIST_DIR}/gojson.cc
  ${CMAKE_CURRENT_LIST_DIR}/hash.cc
  ${CMAKE_CURRENT_LIST_DIR}/helpers.cc
  ${CMAKE_CURRENT_LIST_DIR}/ini.cc
  ${CMAKE_CURRENT_LIST_DIR}/json_depth.cc
  ${CMAKE_CURRENT_LIST_DIR}/ticker.cc
  ${CMAKE_CURRENT_LIST_DIR}/utf8.cc)
target_link_libraries(sinkkit_core PUBLIC base sinkkit_log OpenSSL::Crypto)

orvel_test(sinkkit_core_test
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/bundler_test.cc
    ${CMAKE_CURRENT_LIST_DIR}/gojson_test.cc
    ${CMAKE_CURRENT_LIST_DIR}/helpers_test.cc
    ${CMAKE_CURRENT_LIST_DIR}/ini_test.cc
    ${CMAKE_CURRENT_LIST_DIR}/json_depth_test.cc
  DEPS sinkkit_core testing_util nlohmann_json::nlohmann_json)

# The ticker and the cache run threads of their own.
orvel_test(sinkkit_core_concurrency_test
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/cache_test.cc
    ${CMAKE_CURRENT_LIST_DIR}/ticker_test.cc
  DEPS sinkkit_core testing_fakeclock
  LABELS concurrency)
