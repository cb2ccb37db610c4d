/* SPDX-License-Identifier: MIT */
// Marks the functions of the C interface as the only symbols the shared
// library exports; everything else is built with hidden visibility.
#pragma once

#define GY_EXPORT extern "C" __attribute__((visibility("default")))
