velmorin_module(stream
  PUBLIC api base
  PRIVATE wav Boost::url OpenSSL::SSL OpenSSL::Crypto)
