# orvel_proto_library(<target> PROTOS <files...> [GRPC] [DEPS <proto targets...>])
#
# Generates C++ (and with GRPC, gRPC service) code for the given .proto files and builds it as a
# static library. Each schema is compiled with its own folder and the folders of the schemas it
# depends on as import paths, so schemas import each other by their plain file names
# ("common.proto") and register under those names. The code is generated into
# ${CMAKE_BINARY_DIR}/gen/<folder of the schema>, so code includes "pkg/common/common.pb.h";
# that folder is also on the include path, for the generated code of dependent schemas.
set(ORVEL_PROTO_GEN_DIR ${CMAKE_BINARY_DIR}/gen)

function(orvel_proto_library target)
  cmake_parse_arguments(P "GRPC" "" "PROTOS;DEPS" ${ARGN})
  set(import_dirs)
  foreach(dep IN LISTS P_DEPS)
    get_target_property(dep_dirs ${dep} ORVEL_PROTO_IMPORT_DIRS)
    if(dep_dirs)
      list(APPEND import_dirs ${dep_dirs})
    endif()
  endforeach()
  set(srcs)
  set(hdrs)
  set(own_dirs)
  set(gen_dirs)
  foreach(proto IN LISTS P_PROTOS)
    get_filename_component(abs ${proto} ABSOLUTE)
    get_filename_component(dir ${abs} DIRECTORY)
    get_filename_component(name ${abs} NAME_WE)
    file(RELATIVE_PATH reldir ${PROJECT_SOURCE_DIR} ${dir})
    set(out_dir ${ORVEL_PROTO_GEN_DIR}/${reldir})
    list(APPEND own_dirs ${dir})
    list(APPEND gen_dirs ${out_dir})
    set(outs ${out_dir}/${name}.pb.cc ${out_dir}/${name}.pb.h)
    set(args --proto_path=${dir})
    foreach(d IN LISTS import_dirs)
      if(NOT d STREQUAL dir)
        list(APPEND args --proto_path=${d})
      endif()
    endforeach()
    list(APPEND args --cpp_out=${out_dir})
    if(P_GRPC)
      list(APPEND outs ${out_dir}/${name}.grpc.pb.cc ${out_dir}/${name}.grpc.pb.h)
      list(APPEND args --grpc_out=${out_dir}
           --plugin=protoc-gen-grpc=$<TARGET_FILE:gRPC::grpc_cpp_plugin>)
    endif()
    add_custom_command(
      OUTPUT ${outs}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${out_dir}
      COMMAND protobuf::protoc ${args} ${abs}
      DEPENDS ${abs} protobuf::protoc
      COMMENT "Generating code from ${reldir}/${name}.proto"
      VERBATIM)
    foreach(o IN LISTS outs)
      if(o MATCHES "\\.cc$")
        list(APPEND srcs ${o})
      else()
        list(APPEND hdrs ${o})
      endif()
    endforeach()
  endforeach()
  list(REMOVE_DUPLICATES own_dirs)
  list(REMOVE_DUPLICATES gen_dirs)
  add_library(${target} STATIC ${srcs} ${hdrs})
  # Generated code is not ours to warn about.
  target_compile_options(${target} PRIVATE -w)
  target_include_directories(${target} SYSTEM PUBLIC ${ORVEL_PROTO_GEN_DIR} ${gen_dirs})
  target_link_libraries(${target} PUBLIC protobuf::libprotobuf ${P_DEPS})
  if(P_GRPC)
    target_link_libraries(${target} PUBLIC gRPC::grpc++)
  endif()
  list(APPEND import_dirs ${own_dirs})
  list(REMOVE_DUPLICATES import_dirs)
  set_target_properties(${target} PROPERTIES ORVEL_PROTO_IMPORT_DIRS "${import_dirs}")
endfunction()
