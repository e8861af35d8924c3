# SPDX-License-Identifier: MIT
#
# tarnvik_add_image(<name> DIRECTORY <dir>
#                   [EXCLUDE <glob>...] [GZIP <glob>...] [GZIP_ONLY] [MAX_SIZE <bytes>]
#                   [DEPENDS <file-or-target>...] [ALIGN <bytes>] [SECTION <section>]
#                   [UPDATE_FILE <file>] [CACHE <glob>=<value>...])
#
# Packs <dir> with the host's tarnvik, through tarnvik-stage (which checks every option, leaves out
# the EXCLUDE matches, adds the GZIP forms, keeps the MAX_SIZE budget and writes <name>.c and
# <name>.h), into ${CMAKE_CURRENT_BINARY_DIR}/<name>.img and makes <name> an object library whose
# one object holds that image, for a firmware to link:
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
#   of two, default 4), and <name>_crc32, the CRC-32 of the image. The section carries the flag R
#   (SHF_GNU_RETAIN), which --gc-sections keeps; where the assembler refuses it, programs that
#   link <name> link with --undefined=<name> instead (TARNVIK_ASSEMBLER_TAKES_RETAIN). The
#   generated header <name>.h declares them for C and C++; linking <name> puts its folder on the
#   include path. <name> must be a C identifier that names no keyword and no function or object of
#   the C library.
# - The target property TARNVIK_IMAGE_FILE names the image file, for a project that appends it to a
#   raw binary instead (make that step depend on the target <name>).
# - UPDATE_FILE <file> (relative to the current binary folder) also writes the image as an update
#   file, which a device's two image slots take (<tarnvik/update_file.h>, docs/slots.md); the
#   target property TARNVIK_UPDATE_FILE names it. It is written with the image, whenever the image
#   changes.
# - CACHE <glob>=<value>... gives the Cache-Control of the files each glob matches (the first that
#   matches; the others keep no-cache), for the HTTP engine: <name>.c then also defines the table
#   <name>_cache_rules and its count <name>_cache_rule_count, which <name>.h declares. The rules
#   live beside the image, never in it, so an image updated in the field keeps them.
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

# The rules of an image's options (tarnvik_image_options.list) and the names no image may take
# (tarnvik_refused_names.list), both beside this file: tarnvik-stage compiles the same two files in
# and checks every value again when it packs, for this function and the Make fragment alike.
set_property(GLOBAL PROPERTY _TARNVIK_RULES_DIR "${CMAKE_CURRENT_LIST_DIR}")
# The version of the package, which the tarnvik-stage that packs must have: set by project() in
# the tarnvik tree, and by find_package() before it reads the package.
if(DEFINED tarnvik_VERSION)
  set_property(GLOBAL PROPERTY _TARNVIK_VERSION "${tarnvik_VERSION}")
endif()

# Reads the two lists into the caller's scope: _tarnvik_refused_keyword and
# _tarnvik_refused_library, and _tarnvik_rule_count rules _tarnvik_rule_<N>_option, _kind,
# _pattern and _message, N from 1, in the file's order.
function(_tarnvik_read_image_rules)
  get_property(dir GLOBAL PROPERTY _TARNVIK_RULES_DIR)
  file(STRINGS "${dir}/tarnvik_refused_names.list" lines REGEX "^(keyword|library) ")
  set(_tarnvik_refused_keyword "")
  set(_tarnvik_refused_library "")
  foreach(line IN LISTS lines)
    string(REGEX REPLACE " +" ";" words "${line}")
    list(POP_FRONT words kind)
    list(APPEND _tarnvik_refused_${kind} ${words})
  endforeach()
  set(_tarnvik_refused_keyword "${_tarnvik_refused_keyword}" PARENT_SCOPE)
  set(_tarnvik_refused_library "${_tarnvik_refused_library}" PARENT_SCOPE)
  set(rule_line "^([A-Z_]+) (must|never|requires) ([^ ]+) (.+)$")
  file(STRINGS "${dir}/tarnvik_image_options.list" lines REGEX "${rule_line}")
  set(count 0)
  foreach(line IN LISTS lines)
    math(EXPR count "${count} + 1")
    string(REGEX MATCH "${rule_line}" line "${line}")
    set(_tarnvik_rule_${count}_option "${CMAKE_MATCH_1}" PARENT_SCOPE)
    set(_tarnvik_rule_${count}_kind "${CMAKE_MATCH_2}" PARENT_SCOPE)
    set(_tarnvik_rule_${count}_pattern "${CMAKE_MATCH_3}" PARENT_SCOPE)
    set(_tarnvik_rule_${count}_message "${CMAKE_MATCH_4}" PARENT_SCOPE)
  endforeach()
  set(_tarnvik_rule_count ${count} PARENT_SCOPE)
endfunction()

# Sets out to why `value` cannot be given to the option `option` (NAME, ALIGN, ...), or to "".
function(_tarnvik_option_problem out option value)
  _tarnvik_read_image_rules()
  set(${out} "" PARENT_SCOPE)
  foreach(index RANGE 1 ${_tarnvik_rule_count})
    if(NOT _tarnvik_rule_${index}_option STREQUAL option OR
       _tarnvik_rule_${index}_kind STREQUAL "requires")
      continue()
    endif()
    if(value MATCHES "${_tarnvik_rule_${index}_pattern}")
      set(found TRUE)
    else()
      set(found FALSE)
    endif()
    if((found AND _tarnvik_rule_${index}_kind STREQUAL "never") OR
       (NOT found AND _tarnvik_rule_${index}_kind STREQUAL "must"))
      string(REPLACE "@VALUE@" "${value}" message "${_tarnvik_rule_${index}_message}")
      set(${out} "${message}" PARENT_SCOPE)
      return()
    endif()
  endforeach()
  if(option STREQUAL "NAME" AND value IN_LIST _tarnvik_refused_keyword)
    set(${out} "the name is a keyword of C or C++ and cannot name a symbol" PARENT_SCOPE)
  elseif(option STREQUAL "NAME" AND value IN_LIST _tarnvik_refused_library)
    string(CONCAT message "the name ${value} is a function or object of the C library, which "
                  "the image's symbol would replace in the program: choose another name")
    set(${out} "${message}" PARENT_SCOPE)
  endif()
endfunction()

# Sets out to why the options given (a list of their names) do not go together, or to "".
function(_tarnvik_requirement_problem out given)
  _tarnvik_read_image_rules()
  set(${out} "" PARENT_SCOPE)
  foreach(index RANGE 1 ${_tarnvik_rule_count})
    if(_tarnvik_rule_${index}_kind STREQUAL "requires" AND
       _tarnvik_rule_${index}_option IN_LIST given AND
       NOT _tarnvik_rule_${index}_pattern IN_LIST given)
      set(${out} "${_tarnvik_rule_${index}_message}" PARENT_SCOPE)
      return()
    endif()
  endforeach()
endfunction()

# Stops configuring when the tarnvik-stage at `path` is not of this package's version: its
# rules, its options and the C it writes are those of its own version.
function(_tarnvik_check_stage_version fn path)
  get_property(version GLOBAL PROPERTY _TARNVIK_VERSION)
  if(NOT version)
    return()
  endif()
  execute_process(COMMAND "${path}" --version OUTPUT_VARIABLE answer ERROR_QUIET
                  RESULT_VARIABLE status)
  string(STRIP "${answer}" answer)
  if(NOT status EQUAL 0 OR NOT answer STREQUAL "tarnvik-stage ${version}")
    if(NOT status EQUAL 0 OR answer STREQUAL "")
      set(answer "gives no version")
    else()
      set(answer "is ${answer}")
    endif()
    message(FATAL_ERROR
      "${fn}: the tarnvik-stage at ${path} ${answer}, and this tarnvik package is ${version}: "
      "install that version of tarnvik on the build host, or give its tarnvik-stage with "
      "-DTARNVIK_STAGE_EXECUTABLE=/path/to/tarnvik-stage.")
  endif()
endfunction()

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

# Sets the cache variable TARNVIK_ASSEMBLER_TAKES_RETAIN, once, to whether the C compiler's
# assembler takes the section flag R (SHF_GNU_RETAIN: GNU as 2.36 and later, LLVM 13 and later),
# which keeps an image's section through --gc-sections. Compiled only, not linked, so that a
# toolchain without a linker script of its own answers too.
function(_tarnvik_check_retain)
  if(DEFINED TARNVIK_ASSEMBLER_TAKES_RETAIN)
    return()
  endif()
  set(CMAKE_TRY_COMPILE_TARGET_TYPE STATIC_LIBRARY)
  try_compile(takes SOURCE_FROM_CONTENT tarnvik_retain.c
    "__asm__(\"\\t.pushsection .tarnvik_retain, \\\"aR\\\", %progbits\\n\\t.byte 1\\n\\t.popsection\\n\");\n")
  if(takes)
    message(STATUS "tarnvik_add_image: the assembler takes the section flag R (SHF_GNU_RETAIN)")
  else()
    message(STATUS "tarnvik_add_image: the assembler refuses the section flag R (SHF_GNU_RETAIN); "
                   "each image is kept through --gc-sections by linking with --undefined=<name>")
  endif()
  set(TARNVIK_ASSEMBLER_TAKES_RETAIN ${takes} CACHE BOOL
      "Whether the assembler takes the section flag R, which keeps an image through --gc-sections")
endfunction()

function(tarnvik_add_image name)
  cmake_parse_arguments(PARSE_ARGV 1 arg "GZIP_ONLY"
                        "DIRECTORY;ALIGN;SECTION;MAX_SIZE;UPDATE_FILE" "EXCLUDE;GZIP;DEPENDS;CACHE")
  set(fn "tarnvik_add_image(${name})")
  if(arg_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "${fn}: unknown arguments: ${arg_UNPARSED_ARGUMENTS}")
  endif()
  foreach(keyword IN ITEMS DIRECTORY ALIGN SECTION MAX_SIZE UPDATE_FILE)
    if(keyword IN_LIST arg_KEYWORDS_MISSING_VALUES)
      message(FATAL_ERROR "${fn}: ${keyword} is given without a value")
    endif()
  endforeach()
  # The same rules as tarnvik-stage's, which checks every value again when it packs; each value is
  # passed on to it as the option of the same name.
  _tarnvik_option_problem(problem NAME "${name}")
  set(given "")
  set(stage_options --name "${name}")
  foreach(option IN ITEMS ALIGN SECTION MAX_SIZE EXCLUDE GZIP CACHE)
    string(TOLOWER "--${option}" flag)
    string(REPLACE "_" "-" flag "${flag}")
    foreach(value IN LISTS arg_${option})
      list(APPEND given ${option})
      list(APPEND stage_options ${flag} "${value}")
      if(NOT problem)
        _tarnvik_option_problem(problem ${option} "${value}")
      endif()
    endforeach()
  endforeach()
  if(arg_GZIP_ONLY)
    list(APPEND given GZIP_ONLY)
    list(APPEND stage_options --gzip-only)
  endif()
  if(NOT problem)
    _tarnvik_requirement_problem(problem "${given}")
  endif()
  if(problem)
    message(FATAL_ERROR "${fn}: ${problem}")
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

  _tarnvik_host_program(tool tool_depends tarnvik tarnvik::tarnvik TARNVIK_EXECUTABLE)
  _tarnvik_host_program(stage stage_depends tarnvik-stage tarnvik::stage TARNVIK_STAGE_EXECUTABLE)
  if(NOT stage MATCHES "^\\$<")
    _tarnvik_check_stage_version("${fn}" "${stage}")
  endif()
  get_property(package_version GLOBAL PROPERTY _TARNVIK_VERSION)
  if(package_version)
    list(APPEND stage_options --package-version "${package_version}")
  endif()

  set(image "${CMAKE_CURRENT_BINARY_DIR}/${name}.img")
  set(stamp "${CMAKE_CURRENT_BINARY_DIR}/${name}.img.stamp")
  set(depfile "${CMAKE_CURRENT_BINARY_DIR}/${name}.img.d")
  set(generated_dir "${CMAKE_CURRENT_BINARY_DIR}/${name}.tarnvik")
  set(header "${generated_dir}/${name}.h")
  set(source "${generated_dir}/${name}.c")
  set(crc_file "${generated_dir}/${name}.crc32")
  file(MAKE_DIRECTORY "${generated_dir}")
  set(update_file "")
  if(DEFINED arg_UPDATE_FILE)
    cmake_path(ABSOLUTE_PATH arg_UPDATE_FILE BASE_DIRECTORY "${CMAKE_CURRENT_BINARY_DIR}"
               NORMALIZE OUTPUT_VARIABLE update_file)
    cmake_path(GET update_file PARENT_PATH update_folder)
    file(MAKE_DIRECTORY "${update_folder}")
    list(APPEND stage_options --update-file "${update_file}")
  endif()

  set(pack_command "${stage}" --tool "${tool}" --label "${fn}" --directory "${root}"
      --shown-directory "${arg_DIRECTORY}" --image "${image}" --stamp "${stamp}"
      --crc32 "${crc_file}" --depfile "${depfile}" --build-folder "${CMAKE_BINARY_DIR}"
      --c-source "${source}" --header "${header}" ${stage_options})
  # The image and its CRC change only when the image's bytes do, so a pack that makes the same
  # image (a change that an EXCLUDE hides) compiles and links nothing.
  if(CMAKE_GENERATOR MATCHES "Ninja")
    # The stamp is the step's output, as new as the walk after every run; Ninja reads what it
    # depends on from the depfile, each time anew.
    add_custom_command(
      OUTPUT "${stamp}"
      BYPRODUCTS "${image}" "${crc_file}" "${source}" "${header}" ${update_file}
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
      BYPRODUCTS "${stamp}" "${image}" "${crc_file}" "${source}" "${header}" ${update_file}
      DEPENDS ${tool_depends} ${stage_depends} ${arg_DEPENDS}
      VERBATIM)
    set(pack_source "")
  endif()

  # tarnvik-stage writes the C source and the header, each only when its text changes, so that a
  # pack that makes the same image compiles nothing.
  # With Ninja, the stamp listed as a source attaches the packing step to this target.
  add_library(${name} OBJECT "${source}" "${header}" ${pack_source})
  if(TARGET ${name}_tarnvik_pack)
    add_dependencies(${name} ${name}_tarnvik_pack)
  endif()
  set_source_files_properties("${source}" PROPERTIES OBJECT_DEPENDS "${image};${crc_file}")
  target_include_directories(${name} INTERFACE "${generated_dir}")
  set_target_properties(${name} PROPERTIES TARNVIK_IMAGE_FILE "${image}" LINKER_LANGUAGE C)
  # Without the flag R, --gc-sections would drop an image that no code refers to: the symbol
  # named on the command line roots it instead, in every program that links the target.
  _tarnvik_check_retain()
  if(NOT TARNVIK_ASSEMBLER_TAKES_RETAIN)
    target_compile_definitions(${name} PRIVATE TARNVIK_IMAGE_NO_RETAIN)
    target_link_options(${name} INTERFACE "LINKER:--undefined=${name}")
  endif()
  if(update_file)
    set_target_properties(${name} PROPERTIES TARNVIK_UPDATE_FILE "${update_file}")
  endif()
endfunction()

cmake_policy(POP)
