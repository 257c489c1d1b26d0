velmorin_module(platform)
