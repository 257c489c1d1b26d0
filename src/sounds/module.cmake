# The cue sounds are synthesised at build time and compiled into the library as constant data.
add_executable(velmorin_make_cues ${CMAKE_CURRENT_LIST_DIR}/tools/make_cues.cpp)
target_compile_options(velmorin_make_cues PRIVATE ${VELMORIN_WARNINGS})
set(VELMORIN_CUES_CPP ${CMAKE_BINARY_DIR}/generated/sounds/cues.cpp)
add_custom_command(
  OUTPUT ${VELMORIN_CUES_CPP}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/generated/sounds
  COMMAND velmorin_make_cues ${VELMORIN_CUES_CPP}
  DEPENDS velmorin_make_cues
  COMMENT "Making the cue sounds")
target_sources(velmorin PRIVATE ${VELMORIN_CUES_CPP})
