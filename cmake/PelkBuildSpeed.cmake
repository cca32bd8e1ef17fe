# Unity builds for every target. Call pelk_speed_up() once, after every target is defined.
#
# A unity build compiles a target's sources in batches, one translation unit each, so the
# common headers (Qt, QCoro, the JSON library, GoogleTest) and their templates are parsed and
# instantiated once per batch instead of once per file. It pays on a build from scratch
# (scripts/test turns it on); an edit then recompiles its whole batch, so it is off by default.
# A target may set its own batch size in the property PELK_UNITY_BATCH; sources with their own
# include folders or definitions stay on their own.
option(PELK_UNITY "Unity builds (compile each target's sources in batches)" OFF)
set(PELK_UNITY_BATCH 8 CACHE STRING "Sources per unity batch of a target without a size of its own")
define_property(TARGET PROPERTY PELK_UNITY_BATCH
  BRIEF_DOCS "Sources per unity batch of this target"
  FULL_DOCS "Overrides the cache variable PELK_UNITY_BATCH for one target.")

function(pelk_speed_up_dir dir)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  foreach(target IN LISTS targets)
    get_target_property(type ${target} TYPE)
    if(NOT type MATCHES "^(STATIC_LIBRARY|SHARED_LIBRARY|MODULE_LIBRARY|EXECUTABLE|OBJECT_LIBRARY)$")
      continue()
    endif()
    if(PELK_UNITY)
      get_target_property(batch ${target} PELK_UNITY_BATCH)
      if(NOT batch)
        set(batch ${PELK_UNITY_BATCH})
      endif()
      set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${batch})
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
