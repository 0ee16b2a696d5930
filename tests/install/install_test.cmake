# install_test.cmake: installs the build in BUILD_DIR into a fresh prefix
# under WORK_DIR, checks what lies there, then builds the program in
# CONSUMER_DIR against it, once with find_package(zfx) and once with
# pkg-config (when there is one), and runs both.
#
#   cmake -DBUILD_DIR=... -DWORK_DIR=... -DCONSUMER_DIR=... -DGENERATOR=...
#         -DCXX=... -DSANITIZE=ON|OFF -P install_test.cmake

function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT result EQUAL 0)
    string(REPLACE ";" " " shown "${ARGN}")
    message(FATAL_ERROR "failed (${result}): ${shown}\n${out}\n${err}")
  endif()
endfunction()

file(REMOVE_RECURSE ${WORK_DIR})
file(MAKE_DIRECTORY ${WORK_DIR}/bases)
set(prefix ${WORK_DIR}/prefix)
run(${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix})

foreach(f bin/reknit bin/zfxutil include/zfx.h share/man/man1/reknit.1 share/man/man1/zfxutil.1)
  if(NOT EXISTS ${prefix}/${f})
    message(FATAL_ERROR "not installed: ${f}")
  endif()
endforeach()
file(GLOB_RECURSE archives ${prefix}/*/libzfx.a)
file(GLOB_RECURSE configs ${prefix}/*/zfxConfig.cmake)
file(GLOB_RECURSE pcs ${prefix}/*/zfx.pc)
foreach(v archives configs pcs)
  list(LENGTH ${v} n)
  if(NOT n EQUAL 1)
    message(FATAL_ERROR "expected one of ${v} under ${prefix}, found: ${${v}}")
  endif()
endforeach()

set(flags "")
if(SANITIZE)
  set(flags -fsanitize=address,undefined)
endif()

# find_package(zfx) and the target zfx::zfx.
run(${CMAKE_COMMAND} -S ${CONSUMER_DIR} -B ${WORK_DIR}/build -G ${GENERATOR} -DCMAKE_CXX_COMPILER=${CXX}
    -DCMAKE_PREFIX_PATH=${prefix} "-DCMAKE_CXX_FLAGS=${flags}")
run(${CMAKE_COMMAND} --build ${WORK_DIR}/build)
run(${WORK_DIR}/build/outside ${WORK_DIR}/bases)

# pkg-config, with the prefix moved: the file finds the library from where
# it lies.
find_program(PKG_CONFIG pkg-config)
if(PKG_CONFIG)
  file(RENAME ${prefix} ${WORK_DIR}/moved)
  string(REPLACE ${prefix} ${WORK_DIR}/moved pc ${pcs})
  get_filename_component(pc_dir ${pc} DIRECTORY)
  set(ENV{PKG_CONFIG_PATH} ${pc_dir})
  execute_process(COMMAND ${PKG_CONFIG} --cflags --libs zfx RESULT_VARIABLE r OUTPUT_VARIABLE pc_flags
                  OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT r EQUAL 0)
    message(FATAL_ERROR "pkg-config knows no zfx")
  endif()
  separate_arguments(pc_flags UNIX_COMMAND "${pc_flags}")
  file(REMOVE_RECURSE ${WORK_DIR}/bases)
  file(MAKE_DIRECTORY ${WORK_DIR}/bases)
  run(${CXX} -std=c++17 ${flags} ${CONSUMER_DIR}/outside.cpp ${pc_flags} -o ${WORK_DIR}/outside_pc)
  run(${WORK_DIR}/outside_pc ${WORK_DIR}/bases)
endif()
file(REMOVE_RECURSE ${WORK_DIR})
