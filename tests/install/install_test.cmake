# install_test.cmake: installs the build in BUILD_DIR into a fresh prefix
# under WORK_DIR and checks what lies there (the shared library exports the
# zfx_ names alone), then builds the C and C++ programs in CONSUMER_DIR
# against it, with the static and with the shared library, once with
# find_package(zfx) and once with pkg-config (when there is one), and runs
# them all; and the C program of the README, as C and as C++.
#
#   cmake -DBUILD_DIR=... -DWORK_DIR=... -DCONSUMER_DIR=... -DGENERATOR=...
#         -DCC=... -DCXX=... -DNM=... -DSANITIZE=ON|OFF -DREADME=... -P install_test.cmake

function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT result EQUAL 0)
    string(REPLACE ";" " " shown "${ARGN}")
    message(FATAL_ERROR "failed (${result}): ${shown}\n${out}\n${err}")
  endif()
endfunction()

# Runs a program on a fresh folder of bases.
function(run_on_bases program)
  file(REMOVE_RECURSE ${WORK_DIR}/bases)
  file(MAKE_DIRECTORY ${WORK_DIR}/bases)
  run(${program} ${WORK_DIR}/bases)
endfunction()

# Whether a program loads libzfx.so: it must when shared is set, must not
# otherwise.
function(check_loads program libdir shared)
  file(GET_RUNTIME_DEPENDENCIES EXECUTABLES ${program} DIRECTORIES ${libdir}
       RESOLVED_DEPENDENCIES_VAR found UNRESOLVED_DEPENDENCIES_VAR missing)
  set(loads FALSE)
  foreach(dep ${found} ${missing})
    if(dep MATCHES "libzfx\\.so")
      set(loads TRUE)
    endif()
  endforeach()
  if(NOT loads STREQUAL shared)
    message(FATAL_ERROR "${program}: loads libzfx.so is ${loads}, expected ${shared} (${found} ${missing})")
  endif()
endfunction()

file(REMOVE_RECURSE ${WORK_DIR})
set(prefix ${WORK_DIR}/prefix)
run(${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix})

foreach(f bin/reknit bin/zfxutil include/zfx.h share/man/man1/reknit.1 share/man/man1/zfxutil.1 share/man/man3/zfx.3)
  if(NOT EXISTS ${prefix}/${f})
    message(FATAL_ERROR "not installed: ${f}")
  endif()
endforeach()
file(GLOB_RECURSE headers RELATIVE ${prefix}/include ${prefix}/include/*)
if(NOT headers STREQUAL "zfx.h")
  message(FATAL_ERROR "the installed headers are zfx.h alone, not: ${headers}")
endif()
file(GLOB_RECURSE archives ${prefix}/*/libzfx.a)
file(GLOB_RECURSE shared ${prefix}/*/libzfx.so.1)
file(GLOB_RECURSE configs ${prefix}/*/zfxConfig.cmake)
file(GLOB_RECURSE pcs ${prefix}/*/zfx.pc)
foreach(v archives shared configs pcs)
  list(LENGTH ${v} n)
  if(NOT n EQUAL 1)
    message(FATAL_ERROR "expected one of ${v} under ${prefix}, found: ${${v}}")
  endif()
endforeach()

# The dynamic symbols that the shared library defines: the zfx_ names only.
execute_process(COMMAND ${NM} -D --defined-only ${shared} OUTPUT_VARIABLE symbols RESULT_VARIABLE r)
if(NOT r EQUAL 0)
  message(FATAL_ERROR "${NM} cannot read ${shared}")
endif()
string(REGEX MATCHALL "[^\n]+" lines "${symbols}")
list(LENGTH lines exported)
foreach(line ${lines})
  if(NOT line MATCHES " zfx_[a-z0-9_]+$")
    message(FATAL_ERROR "libzfx.so exports a name that is not the library's: ${line}")
  endif()
endforeach()
if(exported LESS 50)
  message(FATAL_ERROR "libzfx.so exports only ${exported} names")
endif()

set(flags "")
if(SANITIZE)
  set(flags -fsanitize=address,undefined)
endif()

# find_package(zfx), zfx::zfx and zfx::zfx_shared.
get_filename_component(libdir ${shared} DIRECTORY)
run(${CMAKE_COMMAND} -S ${CONSUMER_DIR} -B ${WORK_DIR}/build -G ${GENERATOR} -DCMAKE_C_COMPILER=${CC}
    -DCMAKE_CXX_COMPILER=${CXX} -DCMAKE_PREFIX_PATH=${prefix} "-DCMAKE_C_FLAGS=${flags}" "-DCMAKE_CXX_FLAGS=${flags}")
run(${CMAKE_COMMAND} --build ${WORK_DIR}/build)
foreach(program outside_c_zfx outside_cpp_zfx outside_c_zfx_shared outside_cpp_zfx_shared)
  run_on_bases(${WORK_DIR}/build/${program})
  string(FIND ${program} shared at)
  if(at EQUAL -1)
    check_loads(${WORK_DIR}/build/${program} ${libdir} FALSE)
  else()
    check_loads(${WORK_DIR}/build/${program} ${libdir} TRUE)
  endif()
endforeach()

# The README's C program, as C11 and as C++17, against the static library:
# it runs as written, in a folder of its own.
file(READ ${README} readme)
string(FIND "${readme}" "### The library in C\n" at)
string(SUBSTRING "${readme}" ${at} -1 readme)
string(FIND "${readme}" "```c\n" begin)
math(EXPR begin "${begin} + 5")
string(SUBSTRING "${readme}" ${begin} -1 readme)
string(FIND "${readme}" "```" end)
string(SUBSTRING "${readme}" 0 ${end} example)
file(WRITE ${WORK_DIR}/readme_example.c "${example}")
set(example_flags -Wall -Wextra -pedantic -Werror ${flags} -I${prefix}/include)
run(${CC} -std=c11 ${example_flags} ${WORK_DIR}/readme_example.c ${archives} -o ${WORK_DIR}/readme_c)
run(${CXX} -std=c++17 -x c++ ${example_flags} ${WORK_DIR}/readme_example.c -x none ${archives}
    -o ${WORK_DIR}/readme_cpp)
foreach(program readme_c readme_cpp)
  file(REMOVE_RECURSE ${WORK_DIR}/bases)
  file(MAKE_DIRECTORY ${WORK_DIR}/bases)
  execute_process(COMMAND ${WORK_DIR}/${program} WORKING_DIRECTORY ${WORK_DIR}/bases RESULT_VARIABLE result
                  OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT result EQUAL 0 OR NOT out STREQUAL "message 1 from Sysop: The first message.\n")
    message(FATAL_ERROR "the README's C program (${program}) gave ${result}: ${out}${err}")
  endif()
endforeach()

# pkg-config, with the prefix moved: the file finds the library from where
# it lies. -lzfx links the shared library; the static one is named by its
# path in libdir.
find_program(PKG_CONFIG pkg-config)
if(PKG_CONFIG)
  file(RENAME ${prefix} ${WORK_DIR}/moved)
  string(REPLACE ${prefix} ${WORK_DIR}/moved pc ${pcs})
  get_filename_component(pc_dir ${pc} DIRECTORY)
  set(ENV{PKG_CONFIG_PATH} ${pc_dir})
  execute_process(COMMAND ${PKG_CONFIG} --cflags --libs zfx RESULT_VARIABLE r OUTPUT_VARIABLE pc_flags
                  OUTPUT_STRIP_TRAILING_WHITESPACE)
  execute_process(COMMAND ${PKG_CONFIG} --cflags zfx OUTPUT_VARIABLE pc_cflags OUTPUT_STRIP_TRAILING_WHITESPACE)
  execute_process(COMMAND ${PKG_CONFIG} --variable=libdir zfx OUTPUT_VARIABLE pc_libdir
                  OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT r EQUAL 0)
    message(FATAL_ERROR "pkg-config knows no zfx")
  endif()
  separate_arguments(pc_flags UNIX_COMMAND "${pc_flags}")
  separate_arguments(pc_cflags UNIX_COMMAND "${pc_cflags}")
  set(c_flags -std=c11 -Wall -Wextra -pedantic -Werror ${flags})
  run(${CC} ${c_flags} ${CONSUMER_DIR}/outside.c ${pc_flags} -o ${WORK_DIR}/outside_c_pc)
  run(${CXX} -std=c++17 ${flags} ${CONSUMER_DIR}/outside.cpp ${pc_flags} -o ${WORK_DIR}/outside_cpp_pc)
  run(${CC} ${c_flags} ${CONSUMER_DIR}/outside.c ${pc_cflags} ${pc_libdir}/libzfx.a -o ${WORK_DIR}/outside_c_pc_static)
  set(ENV{LD_LIBRARY_PATH} ${pc_libdir})
  foreach(program outside_c_pc outside_cpp_pc outside_c_pc_static)
    run_on_bases(${WORK_DIR}/${program})
  endforeach()
  check_loads(${WORK_DIR}/outside_c_pc ${pc_libdir} TRUE)
  check_loads(${WORK_DIR}/outside_c_pc_static ${pc_libdir} FALSE)
endif()
file(REMOVE_RECURSE ${WORK_DIR})
