/* SPDX-License-Identifier: MIT */
// A function and its argument: the record of one unit of work wherever the
// work is just "call fn(arg)" (posted functions, queued work items).
#pragma once

namespace stdext {

struct task_record {
  void (*fn)(void*) = nullptr;
  void* arg = nullptr;

  void operator()() const { fn(arg); }
};

}  // namespace stdext
