# Lays out build/bundle the way the application package is laid out, with the
# ffmpeg tools and the llama.cpp server linked in from the system and the prefix.
set(ZARVO_HOST_TRIPLE "x86_64-unknown-linux-gnu")
get_filename_component(_llama_lib_dir "${Llama_LIBRARY}" DIRECTORY)
file(GLOB _llama_libs "${_llama_lib_dir}/*.so*")

set(_bundle_cmds
  COMMAND ${CMAKE_COMMAND} -E make_directory "${ZARVO_BUNDLE_MACOS_DIR}"
  COMMAND ${CMAKE_COMMAND} -E make_directory "${ZARVO_BUNDLE_RESOURCES_DIR}/binaries/ffmpeg"
  COMMAND ${CMAKE_COMMAND} -E make_directory "${ZARVO_BUNDLE_RESOURCES_DIR}/binaries/llama"
  COMMAND ${CMAKE_COMMAND} -E create_symlink "${ZARVO_FFMPEG_PROGRAM}" "${ZARVO_BUNDLE_RESOURCES_DIR}/binaries/ffmpeg/ffmpeg"
  COMMAND ${CMAKE_COMMAND} -E create_symlink "${ZARVO_FFPROBE_PROGRAM}" "${ZARVO_BUNDLE_RESOURCES_DIR}/binaries/ffmpeg/ffprobe"
  COMMAND ${CMAKE_COMMAND} -E create_symlink "${LLAMA_SERVER_PROGRAM}"
          "${ZARVO_BUNDLE_RESOURCES_DIR}/binaries/llama/llama-server-${ZARVO_HOST_TRIPLE}")
foreach(lib IN LISTS _llama_libs)
  get_filename_component(_name "${lib}" NAME)
  list(APPEND _bundle_cmds COMMAND ${CMAKE_COMMAND} -E create_symlink "${lib}"
       "${ZARVO_BUNDLE_RESOURCES_DIR}/binaries/llama/${_name}")
endforeach()

add_custom_target(zarvo_bundle ALL ${_bundle_cmds}
  COMMENT "Laying out ${ZARVO_BUNDLE_DIR}" VERBATIM)
