velmorin_module(selfupdate
  PUBLIC base
  PRIVATE api context os Boost::url fmt::fmt PkgConfig::SODIUM)
