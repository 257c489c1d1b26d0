# The update that the program's test offers is this program at a newer version: linked again
# from the build's libraries with only the built-in configuration compiled anew.
math(EXPR velmorin_next_patch "${PROJECT_VERSION_PATCH} + 1")
set(VELMORIN_NEXT_VERSION
  ${PROJECT_VERSION_MAJOR}.${PROJECT_VERSION_MINOR}.${velmorin_next_patch})
set(velmorin_version_kept ${PROJECT_VERSION})
set(PROJECT_VERSION ${VELMORIN_NEXT_VERSION})
configure_file(${PROJECT_SOURCE_DIR}/cmake/version.hpp.in
  ${PROJECT_BINARY_DIR}/generated/next/include/base/version.hpp @ONLY)
set(PROJECT_VERSION ${velmorin_version_kept})

add_executable(velmorin-desktop-next EXCLUDE_FROM_ALL ${PROJECT_SOURCE_DIR}/src/main.cpp
  ${PROJECT_BINARY_DIR}/generated/pages/built_in.cpp)
target_include_directories(velmorin-desktop-next BEFORE PRIVATE
  ${PROJECT_BINARY_DIR}/generated/next/include)
target_compile_options(velmorin-desktop-next PRIVATE ${VELMORIN_WARNINGS})
target_link_libraries(velmorin-desktop-next PRIVATE lib os_gtk)

if(TARGET t_update_program_update_itest)
  add_dependencies(t_update_program_update_itest velmorin-desktop velmorin-desktop-next
    velmorin-sni-watcher)
  target_compile_definitions(t_update_program_update_itest PRIVATE
    VELMORIN_NEXT_VERSION="${VELMORIN_NEXT_VERSION}")
endif()
