/* SPDX-License-Identifier: MIT */
// The abstract file (gy_file_open). Weak-capable so that the tasks of
// unfinished transfers never keep it alive.
//
// The host owns one counted reference (gy_file_open .. gy_file_close); a
// completion running on the loop holds another while its callback runs.
// set_data, data, size, seek and the transfers may be called from any thread;
// file_close must not overlap any other call on the same file.
#pragma once

#include "davevar.h"
#include "stdext/ref_count.h"

namespace gyre {

using file_callback = void (*)(gy_file_opaque* file, long long result, gy_buf_t* buf);

class gy_file : public stdext::ref_weak_counter<> {
 public:
  virtual void set_data(void* data) = 0;
  virtual void* data() = 0;
  virtual long long file_size() = 0;
  virtual long long file_seek(long long offset, gy_file_seek_whence whence) = 0;
  virtual long long file_read(file_callback callback, gy_buf_t* buf) = 0;
  virtual long long file_write(file_callback callback, gy_buf_t* buf) = 0;
  virtual long long file_pread(file_callback callback, gy_buf_t* buf, long long pos) = 0;
  virtual long long file_pwrite(file_callback callback, gy_buf_t* buf, long long pos) = 0;
  // Waits for outstanding worker steps, closes the descriptor; close(2)'s result.
  virtual int file_close() = 0;

  gy_file_opaque* opaque() noexcept { return reinterpret_cast<gy_file_opaque*>(this); }
  static gy_file* from(gy_file_opaque* file) noexcept { return reinterpret_cast<gy_file*>(file); }
};

}  // namespace gyre
