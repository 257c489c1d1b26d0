velmorin_module(assets
  PRIVATE PkgConfig::BROTLI)
