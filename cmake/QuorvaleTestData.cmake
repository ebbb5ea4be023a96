# The reference data the tests compare with: real Kaldi's and real Phonetisaurus's outputs.
# QUORVALE_SHARED_DIR/reference holds all of it (every job); a clone alone holds the subset in
# tests/data and the model in models/. Without the full data, that subset is laid out in the build
# tree as the full data is (jobs/, features/, g2p/, model/OBRTAA_Alignment_v2/, model-text/), its
# .gz files and the model's decompressed, and QUORVALE_SHARED_DIR names that folder from here on,
# so that the same test code reads either.

function(quorvale_stage_file source target)
  if(source MATCHES "\\.gz$")
    string(REGEX REPLACE "\\.gz$" "" target "${target}")
    if(NOT EXISTS "${target}" OR "${source}" IS_NEWER_THAN "${target}")
      get_filename_component(folder "${target}" DIRECTORY)
      file(MAKE_DIRECTORY "${folder}")
      execute_process(COMMAND "${QUORVALE_GZIP}" -dc "${source}" OUTPUT_FILE "${target}"
                      RESULT_VARIABLE failed)
      if(failed)
        file(REMOVE "${target}")
        message(FATAL_ERROR "Cannot decompress ${source}")
      endif()
    endif()
    set_property(DIRECTORY "${CMAKE_SOURCE_DIR}" APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${source}")
  else()
    configure_file("${source}" "${target}" COPYONLY)
  endif()
  set_property(GLOBAL APPEND PROPERTY QUORVALE_STAGED_FILES "${target}")
endfunction()

# Every file under `from` at the same place under `to`.
function(quorvale_stage_folder from to)
  file(GLOB_RECURSE files RELATIVE "${from}" CONFIGURE_DEPENDS "${from}/*")
  foreach(file ${files})
    quorvale_stage_file("${from}/${file}" "${to}/${file}")
  endforeach()
endfunction()

if(EXISTS "${QUORVALE_SHARED_DIR}/reference")
  message(STATUS "Reference data for the tests: ${QUORVALE_SHARED_DIR}/reference")
else()
  find_program(QUORVALE_GZIP gzip REQUIRED)
  set(staged "${CMAKE_BINARY_DIR}/test-data")
  set_property(GLOBAL PROPERTY QUORVALE_STAGED_FILES "")
  foreach(folder jobs features g2p model-text)
    quorvale_stage_folder("${CMAKE_SOURCE_DIR}/tests/data/${folder}" "${staged}/reference/${folder}")
  endforeach()
  quorvale_stage_folder("${CMAKE_SOURCE_DIR}/models/OBRTAA_Alignment_v2"
                        "${staged}/reference/model/OBRTAA_Alignment_v2")
  # Files whose source has gone since the last configuration go too.
  get_property(kept GLOBAL PROPERTY QUORVALE_STAGED_FILES)
  file(GLOB_RECURSE present "${staged}/*")
  foreach(file ${present})
    if(NOT file IN_LIST kept)
      file(REMOVE "${file}")
    endif()
  endforeach()
  message(STATUS "Reference data for the tests: the repository's subset, in ${staged}/reference "
                 "(${QUORVALE_SHARED_DIR}/reference not found)")
  set(QUORVALE_SHARED_DIR "${staged}")
endif()
