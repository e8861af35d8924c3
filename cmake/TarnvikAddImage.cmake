# SPDX-License-Identifier: MIT
#
# tarnvik_add_image(<name> DIRECTORY <dir> [ALIGN <bytes>] [SECTION <section>])
#
# Packs <dir> with the host's tarnvik into ${CMAKE_CURRENT_BINARY_DIR}/<name>.img and makes <name> an
# object library whose one object holds that image, for a firmware to link:
#
#   find_package(tarnvik 1.0 REQUIRED)      # or add_subdirectory() of the tarnvik source tree
#   tarnvik_add_image(site DIRECTORY web)
#   target_link_libraries(firmware PRIVATE site)
#
#   #include "site.h"  /* extern const unsigned char site[], site_end[]; */
#
# - The object defines the global symbols <name> (the image's first byte) and <name>_end (one past its
#   last byte) in the section SECTION (default .rodata.<name>), <name> aligned to ALIGN bytes (a power
#   of two, default 4). The generated header <name>.h declares both for C and C++; linking <name> puts
#   its folder on the include path. <name> must be a C identifier.
# - The target property TARNVIK_IMAGE_FILE names the image file, for a project that appends it to a
#   raw binary instead (make that step depend on the target <name>).
# - The image is packed again when a file or folder anywhere below <dir> is added, removed, renamed or
#   changed; a build with nothing changed packs nothing. The tool's output appears only when packing
#   fails, and a failed packing leaves the previous image as it was. <dir> must not hold the build
#   folder, since the image would then lie in the tree it is packed from.
# - The project must enable C (the object is compiled from a generated C file holding a top-level
#   __asm__ statement with .incbin, so no assembler language is needed), for an ELF target, with GCC
#   or Clang.
#
# Which tarnvik packs: never one built by a cross compiler, since it has to run on the build host.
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

# Sets out to the host's tarnvik as a command word (a path or a generator expression) and
# out_depends to what the packing step depends on, or stops configuring.
function(_tarnvik_host_tool out out_depends)
  if(TARNVIK_EXECUTABLE)
    set(${out} "${TARNVIK_EXECUTABLE}" PARENT_SCOPE)
    set(${out_depends} "${TARNVIK_EXECUTABLE}" PARENT_SCOPE)
    return()
  endif()
  if(TARGET tarnvik::tarnvik)
    get_target_property(built_here tarnvik::tarnvik ALIASED_TARGET)
    if(NOT built_here OR NOT CMAKE_CROSSCOMPILING)
      set(${out} "$<TARGET_FILE:tarnvik::tarnvik>" PARENT_SCOPE)
      set(${out_depends} tarnvik::tarnvik PARENT_SCOPE)
      return()
    endif()
    # The tarnvik built here would run on the target, not on this host.
  endif()
  find_program(TARNVIK_EXECUTABLE NAMES tarnvik NO_CMAKE_FIND_ROOT_PATH
               DOC "The build host's tarnvik, which packs the images of tarnvik_add_image()")
  if(NOT TARNVIK_EXECUTABLE)
    if(CMAKE_CROSSCOMPILING)
      set(why "This is a cross build, so the tarnvik built in it cannot run on this host. ")
    else()
      set(why "")
    endif()
    message(FATAL_ERROR
      "tarnvik_add_image() found no tarnvik that runs on this host. ${why}Install tarnvik on the "
      "host and find its package (find_package(tarnvik), with -Dtarnvik_DIR=PREFIX/share/cmake/tarnvik "
      "when the toolchain file confines package search to a sysroot), put tarnvik on the PATH, or "
      "give its path with -DTARNVIK_EXECUTABLE=/path/to/tarnvik.")
  endif()
  set(${out} "${TARNVIK_EXECUTABLE}" PARENT_SCOPE)
  set(${out_depends} "${TARNVIK_EXECUTABLE}" PARENT_SCOPE)
endfunction()

function(tarnvik_add_image name)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "DIRECTORY;ALIGN;SECTION" "")
  set(fn "tarnvik_add_image(${name})")
  if(arg_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "${fn}: unknown arguments: ${arg_UNPARSED_ARGUMENTS}")
  endif()
  if(NOT name MATCHES "^[A-Za-z_][A-Za-z0-9_]*$")
    message(FATAL_ERROR "${fn}: the name must be a C identifier (letters, digits and _, not "
                        "starting with a digit), since it names the image's symbols")
  endif()
  # Identifiers that are keywords of C or C++, which the generated header cannot declare.
  set(keywords
    alignas alignof and and_eq asm auto bitand bitor bool break case catch char char8_t char16_t
    char32_t class compl concept const const_cast consteval constexpr constinit continue co_await
    co_return co_yield decltype default delete do double dynamic_cast else enum explicit export
    extern false float for friend goto if inline int long mutable namespace new noexcept not not_eq
    nullptr operator or or_eq private protected public register reinterpret_cast requires restrict
    return short signed sizeof static static_assert static_cast struct switch template this
    thread_local throw true try typedef typeid typename union unsigned using virtual void volatile
    wchar_t while xor xor_eq _Alignas _Alignof _Atomic _Bool _Complex _Generic _Imaginary _Noreturn
    _Static_assert _Thread_local)
  if(name IN_LIST keywords)
    message(FATAL_ERROR "${fn}: the name is a keyword of C or C++ and cannot name a symbol")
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

  _tarnvik_host_tool(tool tool_depends)

  set(image "${CMAKE_CURRENT_BINARY_DIR}/${name}.img")
  set(depfile "${CMAKE_CURRENT_BINARY_DIR}/${name}.img.d")
  set(generated_dir "${CMAKE_CURRENT_BINARY_DIR}/${name}.tarnvik")
  set(header "${generated_dir}/${name}.h")
  set(source "${generated_dir}/${name}.c")
  set(pack_script "${CMAKE_CURRENT_FUNCTION_LIST_DIR}/tarnvik_pack_image.cmake")

  add_custom_command(
    OUTPUT "${image}"
    COMMAND "${CMAKE_COMMAND}" "-DTARNVIK=${tool}" "-DROOT=${root}" "-DIMAGE=${image}"
            "-DDEPFILE=${depfile}" -P "${pack_script}"
    DEPENDS "${pack_script}" ${tool_depends}
    DEPFILE "${depfile}"
    COMMENT "Packing ${root} into ${name}.img"
    VERBATIM)

  # Both files are written only when their text changes, so reconfiguring rebuilds nothing.
  # In the assembler string, a backslash or quote of the path is escaped once for the assembler and
  # once more for C.
  string(REPLACE "\\" "\\\\" asm_image "${image}")
  string(REPLACE "\"" "\\\"" asm_image "${asm_image}")
  _tarnvik_c_string(c_image "${asm_image}")
  string(REPLACE "*/" "* /" comment_root "${root}")
  file(CONFIGURE OUTPUT "${source}" @ONLY CONTENT [[
/* Generated by tarnvik_add_image(@name@) from @comment_root@; do not edit.
 * The image packed from that folder, between the global symbols @name@ and @name@_end. The image is
 * a dependency of this file in the build, since compilers do not list .incbin files as one. */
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
]])
  file(CONFIGURE OUTPUT "${header}" @ONLY CONTENT [[
/* Generated by tarnvik_add_image(@name@) from @comment_root@; do not edit. */
#ifndef TARNVIK_IMAGE_@name@_H
#define TARNVIK_IMAGE_@name@_H

#ifdef __cplusplus
extern "C" {
#endif

/* The image's first byte, aligned to @align@ bytes in section @section@, and one past its last:
 * the image is (size_t)(@name@_end - @name@) bytes long. */
extern const unsigned char @name@[];
extern const unsigned char @name@_end[];

#ifdef __cplusplus
}
#endif

#endif
]])

  # The image listed as a source attaches its packing step to this target.
  add_library(${name} OBJECT "${source}" "${header}" "${image}")
  set_source_files_properties("${source}" PROPERTIES OBJECT_DEPENDS "${image}")
  target_include_directories(${name} INTERFACE "${generated_dir}")
  set_target_properties(${name} PROPERTIES TARNVIK_IMAGE_FILE "${image}" LINKER_LANGUAGE C)
endfunction()

cmake_policy(POP)
