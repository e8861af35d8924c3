# tarnvik_add_image() in a user's C project (consumer/), configured as a user would configure it:
#
#   MODE=package       against the package installed from the build under test (cmake --install
#                      into WORK_DIR/prefix, then CMAKE_PREFIX_PATH), with ALIGN 16 and a SECTION of
#                      its own; from a cross build for a Cortex-M0 (when arm-none-eabi-gcc is
#                      there, or where TARNVIK_REQUIRE_DEVICE_TESTS is set); then the mistakes
#                      that configuring must refuse.
#   MODE=subdirectory  with add_subdirectory() of SOURCE_DIR and the defaults, where the tarnvik built
#                      there packs; in a cross build that tarnvik must not pack, and only a host tool
#                      named by TARNVIK_EXECUTABLE does.
#
#   cmake -DMODE=... -DBUILD_DIR=<build under test> -DSOURCE_DIR=<repository> -DTARNVIK=<its tarnvik>
#         -DSTAGE=<its tarnvik-stage> -DINSPECT=<its tarnvik-inspect> -DWORK_DIR=... -DGENERATOR=... -DMAKE_PROGRAM=...
#         -DCXX_COMPILER=... -P this file
cmake_minimum_required(VERSION 3.25)
include(${CMAKE_CURRENT_LIST_DIR}/../support/requirements.cmake)

set(consumer_dir ${CMAKE_CURRENT_LIST_DIR}/consumer)
file(REMOVE_RECURSE ${WORK_DIR})

# The fixture: folders, a hidden file, an empty file and names with spaces.
set(tree ${WORK_DIR}/tree)
file(WRITE ${tree}/index.htm "<h1>tarnvik</h1>\n")
file(WRITE ${tree}/css/site.css "h1 { color: red; }\n")
file(WRITE ${tree}/.version "1.0\n")
file(WRITE ${tree}/empty.txt "")
file(WRITE "${tree}/sub dir/a b.txt" "spaces\n")

function(fail)
  string(JOIN "" text ${ARGN})
  message(FATAL_ERROR "${text}")
endfunction()

# Configures the consumer in <build> with the given -D arguments; sets configure_status and
# configure_output (whitespace folded, since CMake wraps its messages).
function(configure build)
  execute_process(COMMAND ${CMAKE_COMMAND} -S ${consumer_dir} -B ${build} -G ${GENERATOR}
                          -DCMAKE_MAKE_PROGRAM=${MAKE_PROGRAM} ${ARGN}
                  RESULT_VARIABLE status OUTPUT_VARIABLE output ERROR_VARIABLE output)
  string(REGEX REPLACE "[ \t\r\n]+" " " output "${output}")
  set(configure_status ${status} PARENT_SCOPE)
  set(configure_output "${output}" PARENT_SCOPE)
endfunction()

function(configure_or_fail build)
  configure(${build} ${ARGN})
  if(NOT configure_status EQUAL 0)
    fail("configuring the consumer in ${build} failed:\n${configure_output}")
  endif()
endfunction()

function(build_or_fail build)
  execute_process(COMMAND ${CMAKE_COMMAND} --build ${build} ${ARGN}
                  RESULT_VARIABLE status OUTPUT_VARIABLE output ERROR_VARIABLE output)
  if(NOT status EQUAL 0)
    fail("building the consumer in ${build} failed:\n${output}")
  endif()
endfunction()

# Reads what the consumer wrote at configure time: image, object and readelf.
function(read_image_files build)
  file(STRINGS ${build}/image_files.txt lines)
  list(GET lines 0 image)
  list(GET lines 1 object)
  list(GET lines 2 readelf)
  list(LENGTH lines count)
  set(update_file "")
  if(count GREATER 4)
    list(GET lines 4 update_file)
  endif()
  set(update_file ${update_file} PARENT_SCOPE)
  set(image ${image} PARENT_SCOPE)
  set(object ${object} PARENT_SCOPE)
  set(readelf ${readelf} PARENT_SCOPE)
endfunction()

# The image of <build> must be the fixture tree's, and its object must hold it in <section>,
# aligned to <align>, read-only and retained (R: --gc-sections keeps it unless the linker script
# discards it).
function(check_image_and_object build align section inspect)
  read_image_files(${build})
  set(object ${object} PARENT_SCOPE)
  set(readelf ${readelf} PARENT_SCOPE)
  if(NOT image STREQUAL "${build}/site.img")
    fail("TARNVIK_IMAGE_FILE is '${image}', not ${build}/site.img")
  endif()
  execute_process(COMMAND ${inspect} verify ${image} ${tree}
                  RESULT_VARIABLE status OUTPUT_VARIABLE output ERROR_VARIABLE output)
  if(NOT status EQUAL 0)
    fail("${image} is not the image of ${tree}:\n${output}")
  endif()

  # readelf -S -W: [Nr] Name Type Address Off Size ES Flg Lk Inf Al
  execute_process(COMMAND ${readelf} -S -W ${object} OUTPUT_VARIABLE sections
                  COMMAND_ERROR_IS_FATAL ANY)
  string(REPLACE "." "\\." section_pattern "${section}")
  if(NOT sections MATCHES "\\] ${section_pattern} +PROGBITS +[0-9a-f]+ +[0-9a-f]+ +[0-9a-f]+ +[0-9a-f]+ +AR +[0-9]+ +[0-9]+ +([0-9]+)\n")
    fail("${object} has no read-only, retained section ${section}:\n${sections}")
  endif()
  set(object_align ${CMAKE_MATCH_1})
  if(NOT object_align EQUAL align)
    fail("section ${section} of ${object} is aligned to ${object_align} bytes, not ${align}")
  endif()
endfunction()

# The CRC-32 of <file> (IEEE, as zlib's crc32), 8 lowercase hex digits, computed here bit by bit.
function(image_crc32 file out)
  file(READ ${file} hex HEX)
  set(crc 4294967295)
  string(LENGTH "${hex}" length)
  set(at 0)
  while(at LESS length)
    string(SUBSTRING "${hex}" ${at} 2 byte)
    math(EXPR crc "${crc} ^ 0x${byte}")
    foreach(bit RANGE 7)
      math(EXPR low "${crc} & 1")
      math(EXPR crc "(${crc} >> 1) & 0x7FFFFFFF")
      if(low)
        math(EXPR crc "${crc} ^ 0xEDB88320")
      endif()
    endforeach()
    math(EXPR at "${at} + 2")
  endwhile()
  math(EXPR crc "${crc} ^ 0xFFFFFFFF" OUTPUT_FORMAT HEXADECIMAL)
  string(SUBSTRING "${crc}" 2 -1 digits)
  string(LENGTH "${digits}" digit_count)
  while(digit_count LESS 8)
    string(PREPEND digits 0)
    math(EXPR digit_count "${digit_count} + 1")
  endwhile()
  string(TOLOWER "${digits}" digits)
  set(${out} ${digits} PARENT_SCOPE)
endfunction()

# The program built in <build> must hold the image file's bytes, whole, from the symbol site to
# site_end, starting with the magic at a multiple of <align>, as seen from C and from C++.
function(check_program build align)
  read_image_files(${build})
  execute_process(COMMAND ${build}/consumer ${build}/linked.bin
                  RESULT_VARIABLE status OUTPUT_VARIABLE output ERROR_VARIABLE output)
  file(SIZE ${image} image_size)
  image_crc32(${image} crc)
  string(CONCAT expected "length ${image_size}\nlength from C++ ${image_size}\nmagic yes\n"
                         "misalignment 0\ncrc32 ${crc}\n")
  if(NOT status EQUAL 0 OR NOT output STREQUAL expected)
    fail("the consumer printed (status ${status}):\n${output}\nnot:\n${expected}")
  endif()
  execute_process(COMMAND ${CMAKE_COMMAND} -E compare_files ${build}/linked.bin ${image}
                  RESULT_VARIABLE different)
  if(different)
    fail("the bytes linked between site and site_end are not those of ${image}")
  endif()
endfunction()

if(MODE STREQUAL "package")
  set(prefix ${WORK_DIR}/prefix)
  execute_process(COMMAND ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix}
                  OUTPUT_QUIET COMMAND_ERROR_IS_FATAL ANY)
  set(package -DCMAKE_PREFIX_PATH=${prefix})

  set(build ${WORK_DIR}/consumer)
  configure_or_fail(${build} ${package} -DIMAGE_TREE=${tree} -DIMAGE_ALIGN=16
                    -DIMAGE_SECTION=.tarnvik_test)
  build_or_fail(${build})
  check_image_and_object(${build} 16 .tarnvik_test ${prefix}/bin/tarnvik-inspect)
  check_program(${build} 16)

  # UPDATE_FILE, given to the same build: the update file of the same image, in a folder made for
  # it below the build, named by TARNVIK_UPDATE_FILE, which tarnvik-inspect verifies as the tree's.
  configure_or_fail(${build} ${package} -DIMAGE_TREE=${tree} -DIMAGE_ALIGN=16
                    -DIMAGE_SECTION=.tarnvik_test "-DIMAGE_OPTIONS=UPDATE_FILE|updates/site.upd")
  build_or_fail(${build})
  read_image_files(${build})
  if(NOT update_file STREQUAL "${build}/updates/site.upd")
    fail("TARNVIK_UPDATE_FILE is '${update_file}', not ${build}/updates/site.upd")
  endif()
  execute_process(COMMAND ${prefix}/bin/tarnvik-inspect verify ${update_file} ${tree}
                  RESULT_VARIABLE status OUTPUT_VARIABLE output ERROR_VARIABLE output)
  if(NOT status EQUAL 0 OR NOT output MATCHES "an update file with CRC-32 [0-9a-f]+, the same as")
    fail("${update_file} is not the update file of ${tree}:\n${output}")
  endif()

  # A cross build for a 32-bit core, whose toolchain file confines package search to a sysroot, as
  # firmware toolchain files do: tarnvik_DIR finds the package (made for a 64-bit host), and the
  # host's tarnvik packs an image into an object for the core.
  find_program(arm_gcc arm-none-eabi-gcc)
  find_program(arm_gxx arm-none-eabi-g++)
  if(arm_gcc AND arm_gxx)
    file(WRITE ${WORK_DIR}/arm.cmake [=[
set(CMAKE_SYSTEM_NAME Generic)
set(CMAKE_SYSTEM_PROCESSOR arm)
set(CMAKE_C_COMPILER arm-none-eabi-gcc)
set(CMAKE_CXX_COMPILER arm-none-eabi-g++)
set(CMAKE_C_FLAGS_INIT "-mcpu=cortex-m0 -mthumb")
set(CMAKE_CXX_FLAGS_INIT "-mcpu=cortex-m0 -mthumb")
set(CMAKE_TRY_COMPILE_TARGET_TYPE STATIC_LIBRARY)
set(CMAKE_FIND_ROOT_PATH ${CMAKE_CURRENT_LIST_DIR}/sysroot)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
]=])
    set(build ${WORK_DIR}/cross)
    configure_or_fail(${build} -DCMAKE_TOOLCHAIN_FILE=${WORK_DIR}/arm.cmake
                      -Dtarnvik_DIR=${prefix}/share/cmake/tarnvik -DIMAGE_TREE=${tree})
    build_or_fail(${build} --target site)
    check_image_and_object(${build} 4 .rodata.site ${prefix}/bin/tarnvik-inspect)
    execute_process(COMMAND ${readelf} -h ${object} OUTPUT_VARIABLE format COMMAND_ERROR_IS_FATAL ANY)
    if(NOT format MATCHES "Class: +ELF32" OR NOT format MATCHES "Machine: +ARM")
      fail("${object} is not an object for the core:\n${format}")
    endif()
  else()
    tarnvik_skip_part(DEVICE "the cross build: no arm-none-eabi-gcc and arm-none-eabi-g++")
  endif()

  # Mistakes: <case>_args configure the consumer, which must stop with <case>_error. A build
  # folder inside the tree, or the tree being the build folder, would pack the image into itself.
  set(outer ${WORK_DIR}/outer)
  file(WRITE ${outer}/index.htm "outer\n")
  set(not_an_identifier_args -DIMAGE_NAME=2site)
  set(not_an_identifier_error "the name must be a C identifier")
  set(hyphen_args -DIMAGE_NAME=my-site)
  set(hyphen_error "the name must be a C identifier")
  set(keyword_args -DIMAGE_NAME=static)
  set(keyword_error "the name is a keyword of C or C++")
  set(tree_holds_build_args -DIMAGE_TREE=${outer})
  set(tree_holds_build_dir ${outer}/build)
  set(tree_holds_build_error "DIRECTORY ${outer} holds the build folder ${outer}/build")
  set(tree_is_build_args -DIMAGE_TREE=${WORK_DIR}/tree_is_build)
  set(tree_is_build_error "DIRECTORY ${WORK_DIR}/tree_is_build holds the build folder")
  set(no_c_args -DCONSUMER_LANGUAGES=CXX)
  set(no_c_error "needs the C language")
  set(align_args -DIMAGE_ALIGN=12)
  set(align_error "ALIGN 12 is not a power of two")
  set(section_without_value_args -DIMAGE_OPTIONS=SECTION)
  set(section_without_value_error "SECTION is given without a value")
  set(align_without_value_args -DIMAGE_OPTIONS=ALIGN)
  set(align_without_value_error "ALIGN is given without a value")
  set(update_file_without_value_args -DIMAGE_OPTIONS=UPDATE_FILE)
  set(update_file_without_value_error "UPDATE_FILE is given without a value")
  set(max_size_not_a_number_args "-DIMAGE_OPTIONS=MAX_SIZE|64k")
  set(max_size_not_a_number_error "MAX_SIZE 64k is not a number of bytes")
  set(gzip_only_without_gzip_args -DIMAGE_OPTIONS=GZIP_ONLY)
  set(gzip_only_without_gzip_error "GZIP_ONLY drops the files that GZIP matches, and there is no GZIP")
  set(double_star_args "-DIMAGE_OPTIONS=EXCLUDE|**/secret.pem")
  set(double_star_error "EXCLUDE '**/secret.pem' holds '**', which is no more than '*'")
  set(underscore_args -DIMAGE_NAME=_)
  set(underscore_error "the name _ must hold a letter or digit")
  set(section_with_a_quote_args "-DIMAGE_OPTIONS=SECTION|.rodata.a\"b")
  set(section_with_a_quote_error "SECTION '.rodata.a\"b' is not a section name")
  set(library_cases "")
  # A data symbol of these names would take the place of the C library's in the program.
  foreach(library_name IN ITEMS strlen memcpy index time main printf errno)
    set(library_${library_name}_args -DIMAGE_NAME=${library_name})
    set(library_${library_name}_error "the name ${library_name} is a function or object of the C library")
    list(APPEND library_cases library_${library_name})
  endforeach()
  # A host tarnvik-stage of another version, or one too old to answer --version.
  foreach(old IN ITEMS other_version no_version)
    set(program ${WORK_DIR}/${old}/tarnvik-stage)
    if(old STREQUAL other_version)
      file(WRITE ${program} "#!/bin/sh\necho 'tarnvik-stage 0.9.0'\n")
      set(${old}_stage_error "the tarnvik-stage at ${program} is tarnvik-stage 0.9.0, and this tarnvik package is")
    else()
      file(WRITE ${program} "#!/bin/sh\necho \"tarnvik-stage: $1 needs a value\" >&2\nexit 1\n")
      set(${old}_stage_error "the tarnvik-stage at ${program} gives no version, and this tarnvik package is")
    endif()
    file(CHMOD ${program} PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE)
    set(${old}_stage_args -DTARNVIK_STAGE_EXECUTABLE=${program})
  endforeach()
  set(reserved_args -DIMAGE_NAME=__site)
  set(reserved_error "the name __site is reserved for the compiler and the C library")
  foreach(case IN ITEMS not_an_identifier hyphen keyword tree_holds_build tree_is_build no_c align
                        section_without_value align_without_value update_file_without_value
                        max_size_not_a_number
                        gzip_only_without_gzip double_star underscore section_with_a_quote
                        other_version_stage no_version_stage ${library_cases} reserved)
    set(build ${WORK_DIR}/${case})
    if(DEFINED ${case}_dir)
      set(build ${${case}_dir})
    endif()
    configure(${build} ${package} -DIMAGE_TREE=${tree} ${${case}_args})
    string(FIND "${configure_output}" "${${case}_error}" found)
    if(configure_status EQUAL 0 OR found EQUAL -1)
      fail("${case}: configuring did not stop with '${${case}_error}' (status ${configure_status}):\n"
           "${configure_output}")
    endif()
    message(STATUS "${case}: refused")
  endforeach()

elseif(MODE STREQUAL "subdirectory")
  set(subdirectory -DTARNVIK_SOURCE_DIR=${SOURCE_DIR})

  # Not cross compiling: the tarnvik built in this build packs (the consumer adds the tree with a
  # plain add_subdirectory(), so that the whole tree builds with it).
  set(build ${WORK_DIR}/consumer)
  configure_or_fail(${build} ${subdirectory} -DIMAGE_TREE=${tree})
  build_or_fail(${build})
  if(NOT EXISTS ${build}/tarnvik/tarnvik)
    fail("building the consumer did not build the tarnvik it packs with")
  endif()
  check_image_and_object(${build} 4 .rodata.site ${INSPECT})
  check_program(${build} 4)

  # The parent project's install and package hold its own files only: tarnvik installs nothing
  # and makes no CPack configuration of its own there, and leaves the parent's install rules whole
  # (no install script of the tree is left for the parent's to include).
  execute_process(COMMAND ${CMAKE_COMMAND} --install ${build} --prefix ${WORK_DIR}/installed
                  OUTPUT_QUIET COMMAND_ERROR_IS_FATAL ANY)
  file(GLOB_RECURSE installed RELATIVE ${WORK_DIR}/installed ${WORK_DIR}/installed/*)
  if(NOT installed STREQUAL "bin/consumer")
    fail("the parent project installed more than its program: ${installed}")
  endif()
  execute_process(COMMAND cpack --config ${build}/CPackConfig.cmake WORKING_DIRECTORY ${build}
                  RESULT_VARIABLE status OUTPUT_VARIABLE output ERROR_VARIABLE output)
  file(GLOB packages ${build}/packages/*.tar.gz)
  if(NOT status EQUAL 0 OR NOT packages MATCHES "/tarnvik_consumer-3\\.1-[^/]*\\.tar\\.gz$")
    fail("cpack of the parent project failed or made another package (${packages}):\n${output}")
  endif()
  execute_process(COMMAND ${CMAKE_COMMAND} -E tar tf ${packages} OUTPUT_VARIABLE listing
                  COMMAND_ERROR_IS_FATAL ANY)
  if(NOT listing MATCHES "/bin/consumer\n" OR listing MATCHES "tarnvik[^_]|/share/|/include/")
    fail("the parent project's package holds more than its program:\n${listing}")
  endif()

  # Cross compiling (a toolchain file naming the system makes it so, even with the host's
  # compilers): the tarnvik built here is for the target and must not pack. With no host tool to be
  # found, configuring stops and says what to do; with TARNVIK_EXECUTABLE, that tool packs.
  file(WRITE ${WORK_DIR}/cross.cmake
       "set(CMAKE_SYSTEM_NAME Linux)\nset(CMAKE_SYSTEM_PROCESSOR tarnvik_test_target)\n")
  find_program(c_compiler NAMES cc gcc clang REQUIRED)
  set(cross -DCMAKE_TOOLCHAIN_FILE=${WORK_DIR}/cross.cmake -DCMAKE_C_COMPILER=${c_compiler}
            -DCMAKE_CXX_COMPILER=${CXX_COMPILER} -DCMAKE_FIND_USE_SYSTEM_ENVIRONMENT_PATH=OFF
            -DCMAKE_FIND_USE_CMAKE_ENVIRONMENT_PATH=OFF -DCMAKE_FIND_USE_CMAKE_SYSTEM_PATH=OFF)
  set(build ${WORK_DIR}/cross-no-tool)
  configure(${build} ${subdirectory} ${cross} -DIMAGE_TREE=${tree})
  set(expected "found no tarnvik that runs on this host. This is a cross build")
  string(FIND "${configure_output}" "${expected}" found)
  if(configure_status EQUAL 0 OR found EQUAL -1 OR NOT configure_output MATCHES "TARNVIK_EXECUTABLE")
    fail("a cross build without a host tarnvik did not stop with '${expected}' "
         "(status ${configure_status}):\n${configure_output}")
  endif()

  set(build ${WORK_DIR}/cross-with-tool)
  configure_or_fail(${build} ${subdirectory} ${cross} -DIMAGE_TREE=${tree}
                    -DTARNVIK_EXECUTABLE=${TARNVIK} -DTARNVIK_STAGE_EXECUTABLE=${STAGE})
  build_or_fail(${build} --target site)
  read_image_files(${build})
  if(NOT EXISTS ${image} OR NOT EXISTS ${object} OR EXISTS ${build}/tarnvik/tarnvik)
    fail("the cross build did not pack with TARNVIK_EXECUTABLE alone (image there: "
         "${image}, object: ${object}, tarnvik built for the target: ${build}/tarnvik/tarnvik)")
  endif()
else()
  fail("MODE must be package or subdirectory, not '${MODE}'")
endif()
