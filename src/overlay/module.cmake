velmorin_module(overlay
  PUBLIC base dictation os)
