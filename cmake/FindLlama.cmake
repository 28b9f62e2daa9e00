# Finds llama.cpp (libllama, libmtmd, ggml and the llama-server program) built
# by scripts/setup.sh. Defines Llama::llama, Llama::mtmd and LLAMA_SERVER_PROGRAM.
set(_llama_root "${ZARVO_DEPS_PREFIX}/llama-3.22.3")
find_path(Llama_INCLUDE_DIR llama.h HINTS "${_llama_root}/include" NO_DEFAULT_PATH)
find_library(Llama_LIBRARY llama HINTS "${_llama_root}/lib" NO_DEFAULT_PATH)
find_library(Llama_MTMD_LIBRARY mtmd HINTS "${_llama_root}/lib" NO_DEFAULT_PATH)
find_library(Llama_GGML_LIBRARY ggml HINTS "${_llama_root}/lib" NO_DEFAULT_PATH)
find_library(Llama_GGML_BASE_LIBRARY ggml-base HINTS "${_llama_root}/lib" NO_DEFAULT_PATH)
find_program(LLAMA_SERVER_PROGRAM llama-server HINTS "${_llama_root}/bin" NO_DEFAULT_PATH)
include(FindPackageHandleStandardArgs)
find_package_handle_standard_args(Llama
  REQUIRED_VARS Llama_LIBRARY Llama_MTMD_LIBRARY Llama_GGML_LIBRARY Llama_INCLUDE_DIR LLAMA_SERVER_PROGRAM
  REASON_FAILURE_MESSAGE "run scripts/setup.sh (looked under ${_llama_root})")
if(Llama_FOUND AND NOT TARGET Llama::llama)
  get_filename_component(Llama_LIBRARY_DIR "${Llama_LIBRARY}" DIRECTORY)
  add_library(Llama::ggml INTERFACE IMPORTED)
  set_target_properties(Llama::ggml PROPERTIES
    INTERFACE_LINK_LIBRARIES "${Llama_GGML_LIBRARY};${Llama_GGML_BASE_LIBRARY}"
    INTERFACE_INCLUDE_DIRECTORIES "${Llama_INCLUDE_DIR}")
  add_library(Llama::llama SHARED IMPORTED)
  set_target_properties(Llama::llama PROPERTIES
    IMPORTED_LOCATION "${Llama_LIBRARY}"
    INTERFACE_INCLUDE_DIRECTORIES "${Llama_INCLUDE_DIR}"
    INTERFACE_LINK_LIBRARIES Llama::ggml)
  add_library(Llama::mtmd SHARED IMPORTED)
  set_target_properties(Llama::mtmd PROPERTIES
    IMPORTED_LOCATION "${Llama_MTMD_LIBRARY}"
    INTERFACE_INCLUDE_DIRECTORIES "${Llama_INCLUDE_DIR}"
    INTERFACE_LINK_LIBRARIES Llama::llama)
  set(CMAKE_BUILD_RPATH ${CMAKE_BUILD_RPATH} "${Llama_LIBRARY_DIR}")
endif()
