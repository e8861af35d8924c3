# SPDX-License-Identifier: MIT
#
# tarnvik_add_image(<name> DIRECTORY <dir>
#                   [EXCLUDE <glob>...] [GZIP <glob>...] [GZIP_ONLY] [MAX_SIZE <bytes>]
#                   [DEPENDS <file-or-target>...] [ALIGN <bytes>] [SECTION <section>])
#
# Packs <dir> with the host's tarnvik, through tarnvik-stage (which leaves out the EXCLUDE matches,
# adds the GZIP forms and keeps the MAX_SIZE budget), into ${CMAKE_CURRENT_BINARY_DIR}/<name>.img
# and makes <name> an object library whose one object holds that image, for a firmware to link:
#
#   find_package(tarnvik 1.0 REQUIRED)      # or add_subdirectory() of the tarnvik source tree
#   tarnvik_add_image(site DIRECTORY web EXCLUDE .DS_Store "*.map" GZIP "*.html" MAX_SIZE 65536)
#   target_link_libraries(firmware PRIVATE site)
#
#   #include "site.h"  /* extern const unsigned char site[], site_end[]; uint32_t site_crc32 */
#
# docs/cmake.md is the reference of every option. In brief:
# - The object defines the global symbols <name> (the image's first byte), <name>_end (one past its
#   last byte) in the section SECTION (default .rodata.<name>), <name> aligned to ALIGN bytes (a power
#   of two, default 4), and <name>_crc32, the CRC-32 of the image. The generated header <name>.h
#   declares them for C and C++; linking <name> puts its folder on the include path. <name> must be
#   a C identifier that names no keyword and no function or object of the C library.
# - The target property TARNVIK_IMAGE_FILE names the image file, for a project that appends it to a
#   raw binary instead (make that step depend on the target <name>).
# - The image is packed again when a file or folder anywhere below <dir> is added, removed, renamed or
#   changed, or a DEPENDS changes; a build with nothing changed packs nothing, and a pack that makes
#   the same bytes leaves the image (and its time stamp) as it was. The tool's output appears only
#   when packing fails, and a failed packing leaves the previous image as it was. Neither <dir> nor
#   any folder in it may lead into the build folder.
# - The project must enable C (the object is compiled from a generated C file holding a top-level
#   __asm__ statement with .incbin, so no assembler language is needed), for an ELF target, with GCC
#   or Clang.
#
# Which tarnvik packs: never one built by a cross compiler, since it has to run on the build host
# (and the same for tarnvik-stage, with TARNVIK_STAGE_EXECUTABLE).
#   1. TARNVIK_EXECUTABLE, when set (a cache variable: -DTARNVIK_EXECUTABLE=/path/to/tarnvik).
#   2. tarnvik::tarnvik of the installed package, which find_package(tarnvik) imports.
#   3. Under add_subdirectory() of the tarnvik source tree and not cross compiling: the tarnvik built
#      in this build.
#   4. Otherwise a tarnvik on the host's PATH (find_program, outside any sysroot), kept in
#      TARNVIK_EXECUTABLE; when there is none, configuring stops and says so.
#
# Cross builds: the package lies in PREFIX/share/cmake/tarnvik and does not depend on the target
# architecture. A toolchain file that restricts package search to a sysroot
# (set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)) makes find_package() look below CMAKE_FIND_ROOT_PATH
# only, where the host's tarnvik is not. Point it at the host's package directly:
#
#   cmake -DCMAKE_TOOLCHAIN_FILE=... -Dtarnvik_DIR=/usr/local/share/cmake/tarnvik ...
#
# (tarnvik_DIR is the folder that holds tarnvikConfig.cmake; it is used as given, not moved into the
# sysroot.)

include_guard(GLOBAL)

if(CMAKE_VERSION VERSION_LESS 3.25)
  message(FATAL_ERROR "tarnvik_add_image() needs CMake 3.25 or later, not ${CMAKE_VERSION}")
endif()

# Recorded with the function: DEPFILE paths transformed for Ninja (CMP0116) and the rest as of 3.25,
# whatever cmake_minimum_required() the calling project has.
cmake_policy(PUSH)
cmake_policy(VERSION 3.25)

# Quotes text as the contents of a C string literal (backslash, double quote and question mark,
# the last against trigraphs).
function(_tarnvik_c_string out text)
  string(REPLACE "\\" "\\\\" text "${text}")
  string(REPLACE "\"" "\\\"" text "${text}")
  string(REPLACE "?" "\\?" text "${text}")
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

# The names no image may take (keywords, and the C library's own symbols), shared with
# tarnvik-stage, which refuses the same names for the Make fragment.
file(STRINGS "${CMAKE_CURRENT_LIST_DIR}/tarnvik_refused_names.list" _tarnvik_refused_lines
     REGEX "^(keyword|library) ")
set(_tarnvik_keywords "")
set(_tarnvik_library_names "")
foreach(_tarnvik_line IN LISTS _tarnvik_refused_lines)
  string(REGEX REPLACE " +" ";" _tarnvik_words "${_tarnvik_line}")
  list(POP_FRONT _tarnvik_words _tarnvik_kind)
  if(_tarnvik_kind STREQUAL "keyword")
    list(APPEND _tarnvik_keywords ${_tarnvik_words})
  else()
    list(APPEND _tarnvik_library_names ${_tarnvik_words})
  endif()
endforeach()
unset(_tarnvik_refused_lines)
unset(_tarnvik_line)
unset(_tarnvik_words)
unset(_tarnvik_kind)

# Sets out to a host program of the package (tarnvik or tarnvik-stage: <program>, its imported or
# built target <target>, its cache variable <variable>) as a command word (a path or a generator
# expression) and out_depends to what the packing step depends on, or stops configuring.
function(_tarnvik_host_program out out_depends program target variable)
  if(${variable})
    set(${out} "${${variable}}" PARENT_SCOPE)
    set(${out_depends} "${${variable}}" PARENT_SCOPE)
    return()
  endif()
  if(TARGET ${target})
    get_target_property(built_here ${target} ALIASED_TARGET)
    if(NOT built_here OR NOT CMAKE_CROSSCOMPILING)
      set(${out} "$<TARGET_FILE:${target}>" PARENT_SCOPE)
      set(${out_depends} ${target} PARENT_SCOPE)
      return()
    endif()
    # The program built here would run on the target, not on this host.
  endif()
  set(hints "")
  if(TARNVIK_EXECUTABLE)
    get_filename_component(hints "${TARNVIK_EXECUTABLE}" DIRECTORY)
  endif()
  find_program(${variable} NAMES ${program} HINTS ${hints} NO_CMAKE_FIND_ROOT_PATH
               DOC "The build host's ${program}, which tarnvik_add_image() packs with")
  if(NOT ${variable})
    if(CMAKE_CROSSCOMPILING)
      set(why "This is a cross build, so the ${program} built in it cannot run on this host. ")
    else()
      set(why "")
    endif()
    message(FATAL_ERROR
      "tarnvik_add_image() found no ${program} that runs on this host. ${why}Install tarnvik on the "
      "host and find its package (find_package(tarnvik), with -Dtarnvik_DIR=PREFIX/share/cmake/tarnvik "
      "when the toolchain file confines package search to a sysroot), put ${program} on the PATH, or "
      "give its path with -D${variable}=/path/to/${program}.")
  endif()
  set(${out} "${${variable}}" PARENT_SCOPE)
  set(${out_depends} "${${variable}}" PARENT_SCOPE)
endfunction()

function(tarnvik_add_image name)
  cmake_parse_arguments(PARSE_ARGV 1 arg "GZIP_ONLY" "DIRECTORY;ALIGN;SECTION;MAX_SIZE"
                        "EXCLUDE;GZIP;DEPENDS")
  set(fn "tarnvik_add_image(${name})")
  if(arg_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "${fn}: unknown arguments: ${arg_UNPARSED_ARGUMENTS}")
  endif()
  foreach(keyword IN ITEMS DIRECTORY ALIGN SECTION MAX_SIZE)
    if(keyword IN_LIST arg_KEYWORDS_MISSING_VALUES)
      message(FATAL_ERROR "${fn}: ${keyword} is given without a value")
    endif()
  endforeach()
  if(NOT name MATCHES "^[A-Za-z_][A-Za-z0-9_]*$")
    message(FATAL_ERROR "${fn}: the name must be a C identifier (letters, digits and _, not "
                        "starting with a digit), since it names the image's symbols")
  endif()
  if(name IN_LIST _tarnvik_keywords)
    message(FATAL_ERROR "${fn}: the name is a keyword of C or C++ and cannot name a symbol")
  endif()
  if(name IN_LIST _tarnvik_library_names)
    message(FATAL_ERROR "${fn}: the name ${name} is a function or object of the C library, which "
                        "the image's symbol would replace in the program: choose another name")
  endif()
  if(name MATCHES "^(__|_[A-Z])")
    message(FATAL_ERROR "${fn}: the name ${name} is reserved for the compiler and the C library")
  endif()

  get_property(languages GLOBAL PROPERTY ENABLED_LANGUAGES)
  if(NOT "C" IN_LIST languages)
    message(FATAL_ERROR "${fn} needs the C language, which compiles the object that holds the "
                        "image: add C to the LANGUAGES of project(), or call enable_language(C) "
                        "before tarnvik_add_image()")
  endif()
  if(MSVC OR CMAKE_EXECUTABLE_FORMAT MATCHES "^(MACHO|XCOFF|COFF)$")
    message(FATAL_ERROR "${fn} places the image with GNU assembler directives for ELF; this "
                        "target (${CMAKE_C_COMPILER_ID}, ${CMAKE_EXECUTABLE_FORMAT}) has no ELF")
  endif()

  if(NOT DEFINED arg_DIRECTORY OR arg_DIRECTORY STREQUAL "")
    message(FATAL_ERROR "${fn}: DIRECTORY <dir> is required: the folder to pack")
  endif()
  cmake_path(ABSOLUTE_PATH arg_DIRECTORY BASE_DIRECTORY "${CMAKE_CURRENT_SOURCE_DIR}" NORMALIZE
             OUTPUT_VARIABLE root)
  string(REGEX REPLACE "(.)/$" "\\1" root "${root}")
  if(NOT IS_DIRECTORY "${root}")
    message(FATAL_ERROR "${fn}: DIRECTORY ${root} is not a folder")
  endif()
  file(REAL_PATH "${root}" real_root)
  foreach(build_dir IN ITEMS "${CMAKE_BINARY_DIR}" "${CMAKE_CURRENT_BINARY_DIR}")
    file(REAL_PATH "${build_dir}" real_build_dir)
    cmake_path(IS_PREFIX real_root "${real_build_dir}" NORMALIZE holds_build_dir)
    if(holds_build_dir)
      message(FATAL_ERROR "${fn}: DIRECTORY ${root} holds the build folder ${build_dir}, so the "
                          "image and everything else built would be packed into the image itself. "
                          "Build outside that folder, or pack a folder that does not hold the build.")
    endif()
  endforeach()

  set(align 4)
  if(DEFINED arg_ALIGN)
    if(NOT arg_ALIGN MATCHES "^[0-9]+$")
      message(FATAL_ERROR "${fn}: ALIGN ${arg_ALIGN} is not a number of bytes")
    endif()
    math(EXPR align "${arg_ALIGN}")
    math(EXPR low_bits "${align} & (${align} - 1)")
    if(align EQUAL 0 OR NOT low_bits EQUAL 0)
      message(FATAL_ERROR "${fn}: ALIGN ${arg_ALIGN} is not a power of two")
    endif()
  endif()
  set(section ".rodata.${name}")
  if(DEFINED arg_SECTION)
    if(NOT arg_SECTION MATCHES "^[A-Za-z0-9_.$-]+$")
      message(FATAL_ERROR "${fn}: SECTION '${arg_SECTION}' is not a section name (letters, "
                          "digits, _ . $ -)")
    endif()
    set(section "${arg_SECTION}")
  endif()

  set(stage_options "")
  if(DEFINED arg_MAX_SIZE)
    if(NOT arg_MAX_SIZE MATCHES "^[0-9]+$" OR arg_MAX_SIZE MATCHES "^[0-9]{20}")
      message(FATAL_ERROR "${fn}: MAX_SIZE ${arg_MAX_SIZE} is not a number of bytes")
    endif()
    list(APPEND stage_options --max-size "${arg_MAX_SIZE}")
  endif()
  foreach(glob IN LISTS arg_EXCLUDE)
    if(glob STREQUAL "" OR glob STREQUAL "/" OR glob MATCHES "/.")
      message(FATAL_ERROR "${fn}: EXCLUDE '${glob}' is not a glob of one name (a '/' may only end "
                          "it, to match folders only)")
    endif()
    list(APPEND stage_options --exclude "${glob}")
  endforeach()
  foreach(glob IN LISTS arg_GZIP)
    if(glob STREQUAL "" OR glob MATCHES "/")
      message(FATAL_ERROR "${fn}: GZIP '${glob}' is not a glob of one file name")
    endif()
    list(APPEND stage_options --gzip "${glob}")
  endforeach()
  if(arg_GZIP_ONLY)
    if(NOT arg_GZIP)
      message(FATAL_ERROR "${fn}: GZIP_ONLY drops the files that GZIP matches, and there is no GZIP")
    endif()
    list(APPEND stage_options --gzip-only)
  endif()

  _tarnvik_host_program(tool tool_depends tarnvik tarnvik::tarnvik TARNVIK_EXECUTABLE)
  _tarnvik_host_program(stage stage_depends tarnvik-stage tarnvik::stage TARNVIK_STAGE_EXECUTABLE)

  set(image "${CMAKE_CURRENT_BINARY_DIR}/${name}.img")
  set(stamp "${CMAKE_CURRENT_BINARY_DIR}/${name}.img.stamp")
  set(depfile "${CMAKE_CURRENT_BINARY_DIR}/${name}.img.d")
  set(generated_dir "${CMAKE_CURRENT_BINARY_DIR}/${name}.tarnvik")
  set(header "${generated_dir}/${name}.h")
  set(source "${generated_dir}/${name}.c")
  set(crc_file "${generated_dir}/${name}.crc32")

  set(pack_command "${stage}" --tool "${tool}" --label "${fn}" --directory "${root}"
      --shown-directory "${arg_DIRECTORY}" --image "${image}" --stamp "${stamp}"
      --crc32 "${crc_file}" --depfile "${depfile}" --build-folder "${CMAKE_BINARY_DIR}"
      ${stage_options})
  # The image and its CRC change only when the image's bytes do, so a pack that makes the same
  # image (a change that an EXCLUDE hides) compiles and links nothing.
  if(CMAKE_GENERATOR MATCHES "Ninja")
    # The stamp is the step's output, as new as the walk after every run; Ninja reads what it
    # depends on from the depfile, each time anew.
    add_custom_command(
      OUTPUT "${stamp}"
      BYPRODUCTS "${image}" "${crc_file}"
      COMMAND ${pack_command}
      DEPENDS ${tool_depends} ${stage_depends} ${arg_DEPENDS}
      DEPFILE "${depfile}"
      COMMENT "Packing ${root} into ${name}.img"
      VERBATIM)
    set(pack_source "${stamp}")
  else()
    # The Makefile generators keep every dependency a depfile ever named, so that a file removed
    # from the tree would pack again on every build. Here the step runs on every build instead,
    # and tarnvik-stage itself packs only when something it recorded is newer than the stamp.
    set(depends_options "")
    foreach(dependency IN LISTS arg_DEPENDS)
      if(NOT TARGET "${dependency}")
        cmake_path(ABSOLUTE_PATH dependency BASE_DIRECTORY "${CMAKE_CURRENT_SOURCE_DIR}"
                   OUTPUT_VARIABLE dependency)
        list(APPEND depends_options --depends "${dependency}")
      endif()
    endforeach()
    add_custom_target(${name}_tarnvik_pack
      COMMAND ${pack_command} --skip-when-current ${depends_options}
              --announce "Packing ${root} into ${name}.img"
      BYPRODUCTS "${stamp}" "${image}" "${crc_file}"
      DEPENDS ${tool_depends} ${stage_depends} ${arg_DEPENDS}
      VERBATIM)
    set(pack_source "")
  endif()

  # Both files are written only when their text changes, so reconfiguring rebuilds nothing.
  # In the assembler string, a backslash or quote of the path is escaped once for the assembler and
  # once more for C.
  string(REPLACE "\\" "\\\\" asm_image "${image}")
  string(REPLACE "\"" "\\\"" asm_image "${asm_image}")
  _tarnvik_c_string(c_image "${asm_image}")
  string(REPLACE "*/" "* /" comment_root "${root}")
  file(CONFIGURE OUTPUT "${source}" @ONLY CONTENT [[
/* Generated by tarnvik_add_image(@name@) from @comment_root@; do not edit.
 * The image packed from that folder, between the global symbols @name@ and @name@_end, and its
 * CRC-32 as @name@_crc32. The image is a dependency of this file in the build, since compilers do
 * not list .incbin files as one. */
#include <stdint.h>

__asm__(
    "\t.pushsection \"@section@\", \"a\", %progbits\n"
    "\t.balign @align@\n"
    "\t.global @name@\n"
    "\t.type @name@, %object\n"
    "@name@:\n"
    "\t.incbin \"@c_image@\"\n"
    "\t.global @name@_end\n"
    "\t.type @name@_end, %object\n"
    "@name@_end:\n"
    "\t.size @name@, @name@_end - @name@\n"
    "\t.popsection\n");

extern const uint32_t @name@_crc32;
const uint32_t @name@_crc32 =
#include "@name@.crc32"
    ;
]])
  file(CONFIGURE OUTPUT "${header}" @ONLY CONTENT [[
/* Generated by tarnvik_add_image(@name@) from @comment_root@; do not edit. */
#ifndef TARNVIK_IMAGE_@name@_H
#define TARNVIK_IMAGE_@name@_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The image's first byte, aligned to @align@ bytes in section @section@, and one past its last:
 * the image is (size_t)(@name@_end - @name@) bytes long. @name@_crc32 is the CRC-32 of those
 * bytes (IEEE polynomial), the same for the same image. */
extern const unsigned char @name@[];
extern const unsigned char @name@_end[];
extern const uint32_t @name@_crc32;

#ifdef __cplusplus
}
#endif

#endif
]])

  # With Ninja, the stamp listed as a source attaches the packing step to this target.
  add_library(${name} OBJECT "${source}" "${header}" ${pack_source})
  if(TARGET ${name}_tarnvik_pack)
    add_dependencies(${name} ${name}_tarnvik_pack)
  endif()
  set_source_files_properties("${source}" PROPERTIES OBJECT_DEPENDS "${image};${crc_file}")
  target_include_directories(${name} INTERFACE "${generated_dir}")
  set_target_properties(${name} PROPERTIES TARNVIK_IMAGE_FILE "${image}" LINKER_LANGUAGE C)
endfunction()

cmake_policy(POP)
