# orvel_proto_library(<target> PROTOS <files...> [GRPC] [DEPS <proto targets...>])
#
# Generates C++ (and with GRPC, gRPC service) code for the given .proto files into
# ${CMAKE_BINARY_DIR}/gen and builds it as a static library. Imports are resolved from the
# project root, so a schema imports "pkg/common/common.proto" and code includes
# "pkg/common/common.pb.h".
set(ORVEL_PROTO_GEN_DIR ${CMAKE_BINARY_DIR}/gen)

function(orvel_proto_library target)
  cmake_parse_arguments(P "GRPC" "" "PROTOS;DEPS" ${ARGN})
  set(srcs)
  set(hdrs)
  foreach(proto IN LISTS P_PROTOS)
    get_filename_component(abs ${proto} ABSOLUTE)
    file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR} ${abs})
    string(REGEX REPLACE "\\.proto$" "" stem ${rel})
    set(outs ${ORVEL_PROTO_GEN_DIR}/${stem}.pb.cc ${ORVEL_PROTO_GEN_DIR}/${stem}.pb.h)
    set(args --proto_path=${PROJECT_SOURCE_DIR} --cpp_out=${ORVEL_PROTO_GEN_DIR})
    if(P_GRPC)
      list(APPEND outs ${ORVEL_PROTO_GEN_DIR}/${stem}.grpc.pb.cc ${ORVEL_PROTO_GEN_DIR}/${stem}.grpc.pb.h)
      list(APPEND args --grpc_out=${ORVEL_PROTO_GEN_DIR}
           --plugin=protoc-gen-grpc=$<TARGET_FILE:gRPC::grpc_cpp_plugin>)
    endif()
    add_custom_command(
      OUTPUT ${outs}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${ORVEL_PROTO_GEN_DIR}
      COMMAND protobuf::protoc ${args} ${abs}
      DEPENDS ${abs} protobuf::protoc
      COMMENT "Generating code from ${rel}"
      VERBATIM)
    foreach(o IN LISTS outs)
      if(o MATCHES "\\.cc$")
        list(APPEND srcs ${o})
      else()
        list(APPEND hdrs ${o})
      endif()
    endforeach()
  endforeach()
  add_library(${target} STATIC ${srcs} ${hdrs})
  # Generated code is not ours to warn about.
  target_compile_options(${target} PRIVATE -w)
  target_include_directories(${target} SYSTEM PUBLIC ${ORVEL_PROTO_GEN_DIR})
  target_link_libraries(${target} PUBLIC protobuf::libprotobuf ${P_DEPS})
  if(P_GRPC)
    target_link_libraries(${target} PUBLIC gRPC::grpc++)
  endif()
endfunction()
