velmorin_module(keys)
