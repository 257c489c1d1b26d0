velmorin_module(overlay)
