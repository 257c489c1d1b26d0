velmorin_module(webapp
  PUBLIC api base config dictation os
  PRIVATE Boost::url fmt::fmt)
