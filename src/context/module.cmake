velmorin_module(context
  PUBLIC assets base
  PRIVATE Boost::url fmt::fmt)
