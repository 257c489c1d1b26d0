velmorin_module(secrets
  PUBLIC api base os)
