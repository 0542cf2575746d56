#pragma once
// The platform headers as every file of this toolkit includes them: without the min and max
// macros, which would break std::min and std::max.
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#include <shellapi.h>
