// Checking an awaited Result in a coroutine. VCO_TRY (result.hpp) suits expressions that do not
// await; an awaited result is checked where it lies, because a statement expression after an
// await makes g++ 12 warn falsely about the coroutine frame:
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
