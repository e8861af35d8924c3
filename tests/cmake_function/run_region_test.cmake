# An image in a region of its own, which the firmware reaches only through the region's symbols
# (region_consumer/), linked with --gc-sections against the package installed from the build under
# test: for a Cortex-M0 and an RV32 core, and on the host (with gcc, and with clang where it is).
#   - with KEEP in the linker script, and without it (the section flag R keeps the image), the ELF
#     holds the image's bytes whole at the region's start;
#   - where the assembler refuses R (TARNVIK_ASSEMBLER_TAKES_RETAIN preset to OFF, and on the host
#     an assembler that refuses it, old_assembler/as), the target's --undefined=site keeps it;
#   - where nothing keeps it (no R, no KEEP, the object linked without the target), the section is
#     dropped and the link stops with the script's ASSERT, so that no firmware starts without its
#     image; an image too big for its region stops the link too;
#   - the example firmware's script places the image at the region's start, and stops the link of
#     an image built for another section.
#
#   cmake -DBUILD_DIR=<build under test> -DSOURCE_DIR=<repository> -DWORK_DIR=...
#         -DGENERATOR=... -DMAKE_PROGRAM=... -P this file
#
# A core whose cross compiler is missing is left out, or fails where TARNVIK_REQUIRE_DEVICE_TESTS
# is set (tests/support/requirements.cmake).
cmake_minimum_required(VERSION 3.25)
include(${CMAKE_CURRENT_LIST_DIR}/../support/requirements.cmake)

set(consumer_dir ${CMAKE_CURRENT_LIST_DIR}/region_consumer)
set(toolchains ${SOURCE_DIR}/examples/firmware/toolchain)
set(tree ${SOURCE_DIR}/examples/site)
file(REMOVE_RECURSE ${WORK_DIR})
set(prefix ${WORK_DIR}/prefix)
execute_process(COMMAND ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix}
                OUTPUT_QUIET COMMAND_ERROR_IS_FATAL ANY)

function(fail)
  string(JOIN "" text ${ARGN})
  message(FATAL_ERROR "${text}")
endfunction()

# Configures and builds the consumer in <build> with the given -D arguments; sets link_status and
# link_output (whitespace folded).
function(build_consumer build)
  execute_process(COMMAND ${CMAKE_COMMAND} -S ${consumer_dir} -B ${build} -G ${GENERATOR}
                          -DCMAKE_MAKE_PROGRAM=${MAKE_PROGRAM} -DCMAKE_PREFIX_PATH=${prefix}
                          -DIMAGE_TREE=${tree} ${ARGN}
                  RESULT_VARIABLE status OUTPUT_VARIABLE output ERROR_VARIABLE output)
  if(NOT status EQUAL 0)
    fail("configuring the consumer in ${build} failed:\n${output}")
  endif()
  execute_process(COMMAND ${CMAKE_COMMAND} --build ${build}
                  RESULT_VARIABLE status OUTPUT_VARIABLE output ERROR_VARIABLE output)
  string(REGEX REPLACE "[ \t\r\n]+" " " output "${output}")
  set(link_status ${status} PARENT_SCOPE)
  set(link_output "${output}" PARENT_SCOPE)
endfunction()

# The firmware of <build> must link, and hold the image's bytes whole in its section .site, the
# image's symbol at <address> (or anywhere, for "").
function(expect_image case build address)
  build_consumer(${build} ${ARGN})
  if(NOT link_status EQUAL 0)
    fail("${case}: building the firmware failed:\n${link_output}")
  endif()
  file(STRINGS ${build}/region_files.txt lines)
  list(GET lines 0 image)
  list(GET lines 1 objcopy)
  list(GET lines 2 nm)
  execute_process(COMMAND ${objcopy} -O binary -j .site ${build}/firmware.elf ${build}/site.bin
                  COMMAND_ERROR_IS_FATAL ANY)
  execute_process(COMMAND ${CMAKE_COMMAND} -E compare_files ${build}/site.bin ${image}
                  RESULT_VARIABLE different)
  if(different)
    file(SIZE ${build}/site.bin size)
    fail("${case}: the section .site of ${build}/firmware.elf (${size} bytes) does not hold the "
         "image ${image}: --gc-sections dropped it")
  endif()
  if(NOT address STREQUAL "")
    execute_process(COMMAND ${nm} ${build}/firmware.elf OUTPUT_VARIABLE symbols
                    COMMAND_ERROR_IS_FATAL ANY)
    string(REGEX MATCH "([0-9a-f]+) [A-Za-z] site\n" found "${symbols}")
    math(EXPR at "0x${CMAKE_MATCH_1}" OUTPUT_FORMAT HEXADECIMAL)
    math(EXPR address "${address}" OUTPUT_FORMAT HEXADECIMAL)
    if(NOT at STREQUAL address)
      fail("${case}: the image lies at ${at}, not at the region's start ${address}")
    endif()
  endif()
  message(STATUS "${case}: the image's bytes are in the ELF")
endfunction()

# The firmware of <build> must not link, and the link must say <message>.
function(expect_link_error case build message)
  build_consumer(${build} ${ARGN})
  string(FIND "${link_output}" "${message}" found)
  if(link_status EQUAL 0 OR found EQUAL -1)
    fail("${case}: the link did not stop with '${message}' (status ${link_status}):\n"
         "${link_output}")
  endif()
  message(STATUS "${case}: the link stops")
endfunction()

# core:toolchain file:compiler:FLASH_ORIGIN:RAM_ORIGIN
set(cores cortex-m0:cortex-m0.cmake:arm-none-eabi-gcc:0x00000000:0x20000000
          rv32:rv32imc.cmake:riscv64-unknown-elf-gcc:0x80000000:0x80400000)
foreach(core_line IN LISTS cores)
  string(REPLACE ":" ";" core_line "${core_line}")
  list(GET core_line 0 core)
  list(GET core_line 1 toolchain)
  list(GET core_line 2 compiler)
  list(GET core_line 3 flash)
  list(GET core_line 4 ram)
  find_program(compiler_${core} ${compiler})
  if(NOT compiler_${core})
    tarnvik_skip_part(DEVICE "${core}: no ${compiler}")
    continue()
  endif()
  set(base ${WORK_DIR}/${core})
  set(cross -DCMAKE_TOOLCHAIN_FILE=${toolchains}/${toolchain} -DFLASH_ORIGIN=${flash}
            -DRAM_ORIGIN=${ram})
  math(EXPR region "${flash} + 0x10000" OUTPUT_FORMAT HEXADECIMAL)
  expect_image("${core}, KEEP" ${base}-keep ${region} ${cross} -DKEEP_IMAGE=ON)
  expect_image("${core}, no KEEP: R keeps it" ${base}-retain ${region} ${cross} -DKEEP_IMAGE=OFF)
  expect_image("${core}, no KEEP, no R: --undefined keeps it" ${base}-undefined ${region}
               ${cross} -DKEEP_IMAGE=OFF -DTARNVIK_ASSEMBLER_TAKES_RETAIN=OFF)
  expect_link_error("${core}, nothing keeps it" ${base}-dropped
                    "the region SITE holds no image: the section .site was dropped"
                    ${cross} -DKEEP_IMAGE=OFF -DTARNVIK_ASSEMBLER_TAKES_RETAIN=OFF
                    -DLINK_IMAGE=objects)
  expect_link_error("${core}, an image too big for its region" ${base}-too-big
                    "will not fit in region `SITE'" ${cross} -DSITE_LENGTH=1024)
  # The example firmware's own script (examples/firmware/boards/site_region.ld) does the same.
  set(example -DSITE_SCRIPT=${SOURCE_DIR}/examples/firmware/boards/site_region.ld)
  expect_image("${core}, the example's script" ${base}-example ${region} ${cross} ${example})
  expect_link_error("${core}, the example's script, the image in another section"
                    ${base}-example-elsewhere "the region SITE holds no image: give "
                    ${cross} ${example} -DIMAGE_SECTION=.rodata.site)
endforeach()

# The host: the flag neither troubles its assembler nor its linker, which keeps the orphan section.
expect_image("host, no linker script: R keeps it" ${WORK_DIR}/host-retain "")
expect_image("host, no R: --undefined keeps it" ${WORK_DIR}/host-undefined ""
             -DTARNVIK_ASSEMBLER_TAKES_RETAIN=OFF)
# An assembler that refuses R (old_assembler/as, as GNU as before 2.36): configuring finds that
# out, and --undefined keeps the image.
expect_image("host, an assembler that refuses R: --undefined keeps it" ${WORK_DIR}/host-old-as ""
             "-DCMAKE_C_FLAGS=-B${CMAKE_CURRENT_LIST_DIR}/old_assembler/")
file(STRINGS ${WORK_DIR}/host-old-as/CMakeCache.txt takes REGEX "^TARNVIK_ASSEMBLER_TAKES_RETAIN:")
if(NOT takes MATCHES "=(FALSE|OFF|0)$")
  fail("an assembler that refuses R was taken to take it: ${takes}")
endif()
find_program(clang clang)
if(clang)
  expect_image("host with clang, no linker script: R keeps it" ${WORK_DIR}/host-clang ""
               -DCMAKE_C_COMPILER=${clang})
endif()
file(REMOVE_RECURSE ${WORK_DIR})
