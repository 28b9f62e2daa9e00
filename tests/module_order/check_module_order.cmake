# Checks every #include "..." of <SOURCE_ROOT>/src against the module order
# declared in <SOURCE_ROOT>/src/CMakeLists.txt: a file may include headers of
# its own module and of modules listed before it, never of a later module,
# and every file and every included header must lie in a declared module.
# The modules under one top-level folder stand together in the order, so the
# folder tree shows the layers: no other module sits between two of them.
#
#   cmake -DSOURCE_ROOT=<dir> -P check_module_order.cmake

cmake_minimum_required(VERSION 3.25)

if(NOT SOURCE_ROOT)
  message(FATAL_ERROR "pass -DSOURCE_ROOT=<repository root>")
endif()
set(src "${SOURCE_ROOT}/src")

# The module list as written: the words between "set(ZARVO_MODULES" and ")".
file(READ "${src}/CMakeLists.txt" listing)
string(REGEX MATCH "set\\(ZARVO_MODULES[ \t\r\n]([^)]*)\\)" block "${listing}")
if(NOT block)
  message(FATAL_ERROR "src/CMakeLists.txt: no set(ZARVO_MODULES ...) block")
endif()
string(REGEX REPLACE "#[^\n]*" "" words "${CMAKE_MATCH_1}")
string(REGEX REPLACE "[ \t\r\n]+" ";" modules "${words}")
list(FILTER modules EXCLUDE REGEX "^$")

# The module a path below src/ belongs to (the longest declared prefix) and
# its position in the order; "" and -1 when no module holds it.
function(module_of path out_module out_rank)
  set(best "")
  set(best_rank -1)
  set(rank 0)
  foreach(module IN LISTS modules)
    string(FIND "${path}" "${module}/" at)
    string(LENGTH "${module}" length)
    string(LENGTH "${best}" best_length)
    if(at EQUAL 0 AND length GREATER best_length)
      set(best "${module}")
      set(best_rank ${rank})
    endif()
    math(EXPR rank "${rank} + 1")
  endforeach()
  set(${out_module} "${best}" PARENT_SCOPE)
  set(${out_rank} ${best_rank} PARENT_SCOPE)
endfunction()

set(faults 0)

# Each top-level folder's modules form one run of the list.
set(seen_groups "")
set(previous_group "")
foreach(module IN LISTS modules)
  string(REGEX REPLACE "/.*$" "" group "${module}")
  if(NOT group STREQUAL previous_group AND group IN_LIST seen_groups)
    message(SEND_ERROR "src/CMakeLists.txt: module ${module} stands apart from the other "
                       "modules under ${group}/ (${previous_group} comes between them)")
    math(EXPR faults "${faults} + 1")
  endif()
  list(APPEND seen_groups "${group}")
  set(previous_group "${group}")
endforeach()

file(GLOB_RECURSE files RELATIVE "${src}" "${src}/*.h" "${src}/*.cc" "${src}/*.cpp")
list(SORT files)
foreach(file IN LISTS files)
  module_of("${file}" from from_rank)
  if(from_rank LESS 0)
    message(SEND_ERROR "src/${file}: in no declared module")
    math(EXPR faults "${faults} + 1")
    continue()
  endif()
  get_filename_component(dir "${file}" DIRECTORY)
  file(STRINGS "${src}/${file}" lines REGEX "^[ \t]*#[ \t]*include[ \t]*\"")
  foreach(line IN LISTS lines)
    string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*\"([^\"]*)\".*$" "\\1" header "${line}")
    # Headers are named from src/; a name next to the including file is
    # taken as that file's neighbour.
    if(EXISTS "${src}/${header}")
      set(target "${header}")
    elseif(dir AND EXISTS "${src}/${dir}/${header}")
      set(target "${dir}/${header}")
    else()
      continue()  # not ours (a dependency's or a generated header)
    endif()
    module_of("${target}" to to_rank)
    if(to_rank LESS 0)
      message(SEND_ERROR "src/${file}: includes \"${header}\" of an undeclared module")
      math(EXPR faults "${faults} + 1")
    elseif(to_rank GREATER from_rank)
      message(SEND_ERROR "src/${file}: upward include of \"${header}\" "
                         "(${from} includes ${to}, which comes later)")
      math(EXPR faults "${faults} + 1")
    endif()
  endforeach()
endforeach()

list(LENGTH files count)
if(faults GREATER 0)
  message(FATAL_ERROR "${faults} module order faults in ${count} files")
endif()
message(STATUS "module order holds for ${count} files")
