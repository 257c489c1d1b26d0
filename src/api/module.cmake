velmorin_module(api
  PUBLIC base config
  PRIVATE CURL::libcurl OpenSSL::SSL OpenSSL::Crypto fmt::fmt)
