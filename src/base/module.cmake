velmorin_module(base
  PUBLIC Threads::Threads Boost::headers nlohmann_json::nlohmann_json fmt::fmt spdlog::spdlog)
target_include_directories(base PUBLIC ${PROJECT_BINARY_DIR}/generated/include)
