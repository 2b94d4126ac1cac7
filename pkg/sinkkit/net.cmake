# Throttled connections, the throttling relay for gRPC channels, and stream time-outs.
add_library(sinkkit_net
  relay.cc
  stream_timeout.cc
  throttle.cc
  throttle_bucket.cc)
target_include_directories(sinkkit_net PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(sinkkit_net PUBLIC base base_grpc sinkkit_log gRPC::grpc++ PRIVATE
                      OpenSSL::Crypto fmt::fmt)

orvel_test(sinkkit_throttle_test SOURCES throttle_test.cc DEPS sinkkit_net testing_fakeclock
           LABELS concurrency)
orvel_test(sinkkit_relay_test SOURCES relay_test.cc DEPS sinkkit_net testing_echo_proto
           OpenSSL::Crypto)
orvel_test(sinkkit_stream_timeout_test SOURCES stream_timeout_test.cc DEPS sinkkit_net
           testing_echo_proto)
