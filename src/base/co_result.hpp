// Checking an awaited Result in a coroutine. VCO_TRY (result.hpp) suits results that were not
// awaited; an awaited one is checked where it lies, because a statement expression over it
// makes g++ 12 warn falsely about the coroutine frame:
//   auto reply = co_await std::move(job);
//   VCO_CHECK(reply);
#pragma once

#include "base/result.hpp"

#define VCO_CHECK(result)                                                     \
  do {                                                                        \
    if (!(result).ok()) co_return std::move(result).error();                  \
  } while (false)
#define VCO_CHECK_CTX(result, phrase)                                         \
  do {                                                                        \
    if (!(result).ok()) co_return std::move(result).error().context(phrase);  \
  } while (false)
