# norv_protobuf_library(<name> PROTO_ROOT <dir> PROTOS <relative paths>...)
#
# Compiles the schema files with protoc into the build tree and gives consumers one target,
# <name>. The generated code sits in the static library <name>_generated, which <name> links
# as a whole archive: every file's descriptor registers itself with the generated pool at
# start-up, also the files that no code references. Linking <name> from several components is
# safe because CMake places the archive once on the final link line.
# Generated code is not ours to fix, so it gets no -Werror.
function(norv_protobuf_library name)
  cmake_parse_arguments(ARG "" "PROTO_ROOT" "PROTOS" ${ARGN})
  set(out_dir ${CMAKE_CURRENT_BINARY_DIR}/generated)
  set(sources)
  foreach(proto ${ARG_PROTOS})
    string(REGEX REPLACE "\\.proto$" "" stem ${proto})
    set(cc ${out_dir}/${stem}.pb.cc)
    set(h ${out_dir}/${stem}.pb.h)
    add_custom_command(
      OUTPUT ${cc} ${h}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${out_dir}
      COMMAND protobuf::protoc
        --proto_path=${ARG_PROTO_ROOT}
        --proto_path=${Protobuf_INCLUDE_DIRS}
        --cpp_out=${out_dir}
        ${ARG_PROTO_ROOT}/${proto}
      DEPENDS ${ARG_PROTO_ROOT}/${proto} protobuf::protoc
      COMMENT "protoc ${proto}"
      VERBATIM)
    list(APPEND sources ${cc} ${h})
  endforeach()

  add_library(${name}_generated STATIC ${sources})
  target_include_directories(${name}_generated SYSTEM PUBLIC ${out_dir})
  target_link_libraries(${name}_generated PUBLIC protobuf::libprotobuf)
  # protoc gives every generated file the same file-local names (schemas, file_default_instances).
  set_target_properties(${name}_generated PROPERTIES UNITY_BUILD OFF)
  if(NORV_SANITIZE)
    # Generated code is the protobuf runtime's own pattern, as uninstrumented as the runtime
    # library it calls; instrumenting it more than doubles the sanitizer build's compile time.
    target_compile_options(${name}_generated PRIVATE -fno-sanitize=all)
  endif()

  add_library(${name} INTERFACE)
  target_link_libraries(${name} INTERFACE "$<LINK_LIBRARY:WHOLE_ARCHIVE,${name}_generated>")
endfunction()
