velmorin_module(api
  PUBLIC base config
  PRIVATE CURL::libcurl fmt::fmt)
