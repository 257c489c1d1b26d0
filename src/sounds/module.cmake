velmorin_module(sounds
  PUBLIC base
  PRIVATE os fmt::fmt)

# The cue sounds are synthesised at build time and compiled into the library as constant data.
add_executable(velmorin_make_cues ${CMAKE_CURRENT_LIST_DIR}/tools/make_cues.cpp)
# A tool of the build, not part of the program: built without the sanitizers of a sanitizer build.
set_property(TARGET velmorin_make_cues PROPERTY COMPILE_OPTIONS "")
set_property(TARGET velmorin_make_cues PROPERTY LINK_OPTIONS "")
target_compile_options(velmorin_make_cues PRIVATE ${VELMORIN_WARNINGS})
set(VELMORIN_CUES_OUT ${PROJECT_BINARY_DIR}/generated/sounds)
add_custom_command(
  OUTPUT ${VELMORIN_CUES_OUT}/cues.cpp
  COMMAND ${CMAKE_COMMAND} -E make_directory ${VELMORIN_CUES_OUT}
  COMMAND velmorin_make_cues ${VELMORIN_CUES_OUT}/cues.cpp
  DEPENDS velmorin_make_cues
  COMMENT "Making the cue sounds"
  VERBATIM)
target_sources(sounds PRIVATE ${VELMORIN_CUES_OUT}/cues.cpp)
