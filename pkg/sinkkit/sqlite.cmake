# SQLite database wrapper and the key/value configuration table.
add_library(sinkkit_sqlite
  ${CMAKE_CURRENT_LIST_DIR}/config.cc
  ${CMAKE_CURRENT_LIST_DIR}/internal/sqlite_conn.cc
  ${CMAKE_CURRENT_LIST_DIR}/internal/sqlite_folder_vfs.cc
  ${CMAKE_CURRENT_LIST_DIR}/internal/sqlite_functions.cc
  ${CMAKE_CURRENT_LIST_DIR}/sqlite.cc
  ${CMAKE_CURRENT_LIST_DIR}/sqlite_values.cc)
target_link_libraries(sinkkit_sqlite PUBLIC base sinkkit_log sqlite3 PRIVATE sinkkit_core OpenSSL::Crypto fmt::fmt)

orvel_test(sinkkit_sqlite_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/sqlite_test.cc ${CMAKE_CURRENT_LIST_DIR}/config_test.cc
  DEPS sinkkit_sqlite testing_util OpenSSL::Crypto fmt::fmt
  LABELS concurrency)
