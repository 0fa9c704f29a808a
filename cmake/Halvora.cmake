# Build helpers shared by every folder.

# Adds every direct child folder that has a CMakeLists.txt, so a new module needs no edit here.
function(halvora_add_subdirs)
  file(GLOB children LIST_DIRECTORIES true ${CMAKE_CURRENT_SOURCE_DIR}/*)
  list(SORT children)
  foreach(child IN LISTS children)
    if(IS_DIRECTORY ${child} AND EXISTS ${child}/CMakeLists.txt)
      add_subdirectory(${child})
    endif()
  endforeach()
endfunction()

# halvora_add_test(NAME name SOURCES a.cpp b.cpp LIBS lib1 lib2 [LABELS l] [ENV K=V ...])
function(halvora_add_test)
  cmake_parse_arguments(T "" "NAME" "SOURCES;LIBS;LABELS;ENV" ${ARGN})
  if(NOT HALVORA_BUILD_TESTS)
    return()
  endif()
  add_executable(${T_NAME} ${T_SOURCES})
  target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  set_target_properties(${T_NAME} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  set(props ENVIRONMENT_MODIFICATION
      "HALVORA_SOURCE_DIR=set:${CMAKE_SOURCE_DIR};HALVORA_BINARY_DIR=set:${CMAKE_BINARY_DIR}")
  if(T_LABELS)
    list(APPEND props LABELS "${T_LABELS}")
  endif()
  if(T_ENV)
    list(APPEND props ENVIRONMENT "${T_ENV}")
  endif()
  gtest_discover_tests(${T_NAME} DISCOVERY_MODE PRE_TEST PROPERTIES ${props})
endfunction()

# halvora_add_bench(NAME name SOURCES ... LIBS ...)
function(halvora_add_bench)
  cmake_parse_arguments(B "" "NAME" "SOURCES;LIBS" ${ARGN})
  if(NOT HALVORA_BUILD_BENCH)
    return()
  endif()
  add_executable(${B_NAME} ${B_SOURCES})
  target_link_libraries(${B_NAME} PRIVATE ${B_LIBS} benchmark::benchmark benchmark::benchmark_main)
  set_target_properties(${B_NAME} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
endfunction()

# halvora_asset_table(NAME lib INPUT dir [QUALITY 0-11])
# A static library holding the files of `dir` as an embedded asset table (see tools/asset_table).
# INPUT may be a generator expression. The table is rebuilt when any file or folder under it changes.
function(halvora_asset_table)
  cmake_parse_arguments(A "" "NAME;INPUT;QUALITY" "" ${ARGN})
  if(NOT A_QUALITY)
    set(A_QUALITY 11)
  endif()
  set(out ${CMAKE_CURRENT_BINARY_DIR}/${A_NAME})
  add_custom_command(
    OUTPUT ${out}/${A_NAME}.cpp ${out}/${A_NAME}.bin
    COMMAND halvora-asset-table --input "${A_INPUT}" --output-dir ${out} --name ${A_NAME}
            --quality ${A_QUALITY} --depfile ${out}/${A_NAME}.d
    DEPENDS halvora-asset-table
    DEPFILE ${out}/${A_NAME}.d
    COMMENT "Embedding web assets into ${A_NAME}"
    VERBATIM)
  set_source_files_properties(${out}/${A_NAME}.cpp PROPERTIES OBJECT_DEPENDS ${out}/${A_NAME}.bin)
  add_library(${A_NAME} STATIC ${out}/${A_NAME}.cpp)
  target_link_libraries(${A_NAME} PUBLIC halvora_assets)
endfunction()

# halvora_add_fuzz(NAME name SOURCES ... LIBS ...): a libFuzzer target, built only with the fuzz preset
# and collected under the target `halvora_fuzz`.
function(halvora_add_fuzz)
  cmake_parse_arguments(F "" "NAME" "SOURCES;LIBS" ${ARGN})
  if(NOT HALVORA_BUILD_FUZZ)
    return()
  endif()
  add_executable(${F_NAME} ${F_SOURCES})
  target_link_libraries(${F_NAME} PRIVATE ${F_LIBS})
  target_link_options(${F_NAME} PRIVATE -fsanitize=fuzzer)
  set_target_properties(${F_NAME} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fuzz)
  add_dependencies(halvora_fuzz ${F_NAME})
endfunction()
