// SPDX-License-Identifier: MIT
// header_cxx.cpp: the public header compiles as C++ and declares C linkage.
#include <vardel.h>

#include <type_traits>

static_assert(std::is_same<decltype(&vardel_batch), int (*)(const char *, const char *, int, int)>::value,
              "vardel_batch keeps its signature");
extern "C" int vardel_header_cxx_probe() { return vardel_last_error() != nullptr; }
