# Unity builds and precompiled headers for every target outside the interface's folder
# (app/ui sets up its own). Call pelk_speed_up() once, after every target is defined.
#
# A unity build compiles a target's sources in batches, one translation unit each, so the
# common headers (Qt, QCoro, the JSON library, GoogleTest) and their templates are parsed and
# instantiated once per batch instead of once per file. Sources with their own include
# folders or definitions stay on their own.
option(PELK_UNITY "Unity builds for the targets outside the interface" ON)
set(PELK_UNITY_BATCH 8 CACHE STRING "Sources per unity batch")

function(pelk_speed_up_dir dir)
  if(dir MATCHES "/app/ui(/|$)")
    return()
  endif()
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  foreach(target IN LISTS targets)
    get_target_property(type ${target} TYPE)
    if(NOT type MATCHES "^(STATIC_LIBRARY|EXECUTABLE|OBJECT_LIBRARY)$")
      continue()
    endif()
    if(PELK_UNITY)
      set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${PELK_UNITY_BATCH})
      if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
        # A coroutine frame that holds a type of a file's anonymous namespace is no fault when
        # that file is part of a batch.
        target_compile_options(${target} PRIVATE -Wno-subobject-linkage)
      endif()
    endif()
  endforeach()
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(sub IN LISTS subdirs)
    pelk_speed_up_dir(${sub})
  endforeach()
endfunction()

function(pelk_speed_up)
  pelk_speed_up_dir(${CMAKE_SOURCE_DIR})
endfunction()
