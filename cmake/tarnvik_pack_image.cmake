# SPDX-License-Identifier: MIT
#
# The packing step of tarnvik_add_image(): packs ROOT into IMAGE with the host tool TARNVIK and
# writes DEPFILE, which names every file and every folder below ROOT (ROOT included), so that the
# build packs again when any of them is added, removed, renamed or changed:
#
#   cmake -DTARNVIK=<tool> -DROOT=<dir> -DIMAGE=<file> -DDEPFILE=<file> -P tarnvik_pack_image.cmake
#
# The tool's output is kept and shown only when it fails. It writes a temporary file next to IMAGE,
# renamed to IMAGE when it succeeds, so a failed run leaves the previous image as it was (and older
# than what changed, so the next build tries again).
cmake_minimum_required(VERSION 3.25)

foreach(variable IN ITEMS TARNVIK ROOT IMAGE DEPFILE)
  if(NOT DEFINED ${variable} OR "${${variable}}" STREQUAL "")
    message(FATAL_ERROR "tarnvik_pack_image.cmake: -D${variable}=... is required")
  endif()
endforeach()

# The tree as it is before the tool reads it: a change made while it runs is newer than the image.
# Glob characters of ROOT itself are matched literally.
string(REGEX REPLACE "(.)/+$" "\\1" ROOT "${ROOT}")
string(REGEX REPLACE "([[*?])" "[\\1]" root_pattern "${ROOT}")
file(GLOB_RECURSE entries FOLLOW_SYMLINKS LIST_DIRECTORIES true "${root_pattern}/*")

# The glob joins the paths with ; unescaped, and a ;, bracket or backslash in a name would split or
# join list elements. Every path starts with ROOT/, so ";ROOT/" is what separates them; the other ;,
# brackets and backslashes are replaced by control characters for the loop and put back in it.
string(ASCII 1 open_bracket)
string(ASCII 2 close_bracket)
string(ASCII 3 separator)
string(ASCII 4 semicolon)
string(ASCII 5 backslash)
string(REPLACE ";${ROOT}/" "${separator}${ROOT}/" entries "${entries}")
string(REPLACE ";" "${semicolon}" entries "${entries}")
string(REPLACE "[" "${open_bracket}" entries "${entries}")
string(REPLACE "]" "${close_bracket}" entries "${entries}")
string(REPLACE "\\" "${backslash}" entries "${entries}")
string(REPLACE "${separator}" ";" entries "${entries}")

# Ninja and the Makefile generators read the depfile through CMake, which passes a path on with
# only its spaces and backslashes escaped: a $, #, :, quote, bracket, parenthesis, = or % would then
# break the Ninja or Makefile syntax, and a backslash turns into a slash. A path with any character
# outside the plain set below is listed as a symbolic link to it instead, IMAGE.links/N: both tools
# take a dependency's time stamp from what a link points to. The links are made in a folder of their
# own and replace the previous ones only with the image.
set(plain_path "^[A-Za-z0-9_./+,@~ -]*$")
set(link_dir "${IMAGE}.links")
set(new_link_dir "${IMAGE}.links.partial")
file(REMOVE_RECURSE "${new_link_dir}")
set(link_count 0)

# Make syntax as CMake reads a depfile: a space escaped with a backslash, $ doubled and # escaped,
# which only the build folder's own path can hold here.
function(append_dependency path)
  if(NOT path MATCHES "${plain_path}")
    if(link_count EQUAL 0)
      file(MAKE_DIRECTORY "${new_link_dir}")
    endif()
    file(CREATE_LINK "${path}" "${new_link_dir}/${link_count}" SYMBOLIC)
    set(path "${link_dir}/${link_count}")
    math(EXPR link_count "${link_count} + 1")
    set(link_count ${link_count} PARENT_SCOPE)
  endif()
  string(REPLACE "$" "$$" path "${path}")
  string(REPLACE "#" "\\#" path "${path}")
  string(REPLACE " " "\\ " path "${path}")
  string(APPEND depfile_text " \\\n  ${path}")
  set(depfile_text "${depfile_text}" PARENT_SCOPE)
endfunction()

string(REPLACE "$" "$$" depfile_text "${IMAGE}")
string(REPLACE "#" "\\#" depfile_text "${depfile_text}")
string(REPLACE " " "\\ " depfile_text "${depfile_text}")
string(APPEND depfile_text ":")
append_dependency("${ROOT}")
foreach(entry IN LISTS entries)
  string(REPLACE "${semicolon}" ";" entry "${entry}")
  string(REPLACE "${open_bracket}" "[" entry "${entry}")
  string(REPLACE "${close_bracket}" "]" entry "${entry}")
  string(REPLACE "${backslash}" "\\" entry "${entry}")
  append_dependency("${entry}")
endforeach()
string(APPEND depfile_text "\n")

set(partial "${IMAGE}.partial")
file(REMOVE "${partial}")
execute_process(COMMAND "${TARNVIK}" "${ROOT}" "${partial}"
                OUTPUT_VARIABLE output ERROR_VARIABLE output RESULT_VARIABLE status)
if(NOT status STREQUAL "0")
  file(REMOVE "${partial}")
  file(REMOVE_RECURSE "${new_link_dir}")
  message("${output}")
  message(FATAL_ERROR "tarnvik failed (${status}) packing ${ROOT}; ${IMAGE} is left as it was")
endif()
file(RENAME "${partial}" "${IMAGE}")
file(REMOVE_RECURSE "${link_dir}")
if(link_count GREATER 0)
  file(RENAME "${new_link_dir}" "${link_dir}")
endif()
file(WRITE "${DEPFILE}" "${depfile_text}")
