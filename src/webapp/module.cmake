velmorin_module(webapp
  PUBLIC api base config dictation os
  PRIVATE ui Boost::url fmt::fmt)
