# The pages become constant data of the program: pack_pages (built first, for this machine)
# compresses the asset table, hashes the scripts and decodes the window icon into generated
# sources of the library. Any file under pages/ that changes regenerates them.
add_executable(pack_pages ${PROJECT_SOURCE_DIR}/pages/tool/pack_pages.cpp)
# A tool of the build, not part of the program: it is built without the sanitizers of a
# sanitizer build (g++ 12 also warns falsely inside <regex> under them).
set_property(TARGET pack_pages PROPERTY COMPILE_OPTIONS "")
set_property(TARGET pack_pages PROPERTY LINK_OPTIONS "")
target_compile_options(pack_pages PRIVATE ${VELMORIN_WARNINGS}
  $<${VELMORIN_GNU}:-Wno-maybe-uninitialized>)
target_link_libraries(pack_pages PRIVATE nlohmann_json::nlohmann_json OpenSSL::Crypto
  PkgConfig::BROTLI PkgConfig::PNG)

file(GLOB_RECURSE VELMORIN_PAGE_FILES CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/pages/*)
list(FILTER VELMORIN_PAGE_FILES EXCLUDE REGEX "/pages/(tool/|module\\.cmake$)")
set(VELMORIN_PAGES_OUT ${PROJECT_BINARY_DIR}/generated/pages)
add_custom_command(
  OUTPUT ${VELMORIN_PAGES_OUT}/asset_data.cpp ${VELMORIN_PAGES_OUT}/built_in.cpp
  COMMAND pack_pages ${PROJECT_SOURCE_DIR}/pages ${VELMORIN_PAGES_OUT}
  DEPENDS pack_pages ${VELMORIN_PAGE_FILES}
  COMMENT "Packing the pages into the asset table"
  VERBATIM)
target_sources(assets PRIVATE ${VELMORIN_PAGES_OUT}/asset_data.cpp)
target_sources(context PRIVATE ${VELMORIN_PAGES_OUT}/built_in.cpp)

# The packer's own test runs it on copies of pages/.
if(TARGET t_pages_pack_pages_test)
  target_compile_definitions(t_pages_pack_pages_test PRIVATE PACK_PAGES="$<TARGET_FILE:pack_pages>")
  add_dependencies(t_pages_pack_pages_test pack_pages)
endif()
