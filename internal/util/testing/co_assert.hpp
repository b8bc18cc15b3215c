// Fatal checks inside test coroutines, where ASSERT_* cannot be used (it would `return`).
// Awaited values are first stored in variables: g++ 12 mishandles co_await inside
// conditions.
#pragma once

#include <gtest/gtest.h>

#define CO_ASSERT(cond)                \
  if (!(cond)) {                       \
    ADD_FAILURE() << "failed: " #cond; \
    co_return;                         \
  }
#define CO_ASSERT_OK(awaited)                                              \
  do {                                                                     \
    auto ok_ = awaited;                                                    \
    if (!ok_) {                                                            \
      ADD_FAILURE() << "failed: " #awaited ": " << ok_.error().message(); \
      co_return;                                                           \
    }                                                                      \
  } while (0)
