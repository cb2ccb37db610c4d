// SPDX-License-Identifier: MIT
// The C interface of file operations (gy_fs_*, and the gy_file_* that take a
// gy_fs_req): each call checks what it promises to check, then either makes
// the operation at once (null callback) or queues it (see fs_request).
#include <sys/uio.h>

#include <cerrno>
#include <vector>

#include "capi/c_api_support.h"
#include "capi/export.h"
#include "core/gy_file.h"
#include "core/gy_loop.h"
#include "davevar.h"
#include "files/file_posix.h"
#include "files/fs_request.h"

using gyre::file_posix;
using gyre::fs_args;
using gyre::fs_op;
using gyre::gy_file;
using gyre::gy_loop;

namespace {

// Fails a call before its operation is made. The reason goes to errno as well as to the record, so
// a caller that passed no record still learns it. The callback is not called for a refusal; the -1
// returned here is the whole answer.
long long refuse(gy_fs_req* req, int error) noexcept {
  if (req != nullptr) {
    req->result = -1;
    req->error = error;
  }
  errno = error;
  return -1;
}

// Whether the operation gives back more than its result, so that a
// synchronous call needs the caller's record too.
bool gives_back(fs_op op) noexcept {
  // An operation that fills more of the record than result and error belongs in this list. Left
  // out, a synchronous call with a null req would be accepted and its output lost with run()'s
  // local record.
  return op == fs_op::stat || op == fs_op::lstat || op == fs_op::opendir || op == fs_op::readdir || op == fs_op::fstat;
}

// `loop` is the loop the operation completes on and whose loop_debug it logs
// under; `args` holds what the call was given.
long long run(gy_loop* loop, gy_fs_req* req, fs_args args, gy_fs_callback callback) noexcept {
  // A failure turned into -1 by or_failure() is reported in errno alone; unlike refuse(), it
  // leaves req as it was.
  return gyre::or_failure(-1LL, [&]() -> long long {
    // A queued operation needs the caller's record, whatever it does. So gy_fs_unlink with a null
    // req works when callback is null and gives EINVAL when it is not, while gy_fs_stat with a
    // null req gives EINVAL both ways.
    if (req == nullptr && (callback != nullptr || gives_back(args.op))) return refuse(req, EINVAL);
    if (callback != nullptr) return gyre::fs_request::start(loop, req, args, callback);
    // Gives fs_perform() a record to fill when the caller passed none; the caller then has the
    // return value and errno to go by.
    gy_fs_req unused{};
    args.loop = loop;
    return gyre::fs_perform(args, req != nullptr ? req : &unused, loop->flag());
  });
}

// Null paths are refused here for both modes, so a bad pointer is reported by the call itself and
// never reaches the queue.
long long path_op(gy_loop_opaque* loop, gy_fs_req* req, fs_args args, gy_fs_callback callback) noexcept {
  if (args.path == nullptr) return refuse(req, EFAULT);
  // Only these two operations read a second path. The others leave path2 null, which must not
  // count as an error.
  const bool two_paths = args.op == fs_op::rename || args.op == fs_op::symlink;
  if (two_paths && args.path2 == nullptr) return refuse(req, EFAULT);
  return run(gy_loop::from(loop), req, args, callback);
}

// The cast is unchecked: it is valid only for a handle whose gy_file really is a file_posix.
file_posix* posix(gy_file_opaque* file) noexcept { return static_cast<file_posix*>(gy_file::from(file)); }

// Fills in args.file itself, so callers leave it unset, and takes the loop from the file, which is
// why the gy_file_* calls have no loop parameter.
long long file_op(gy_file_opaque* file, gy_fs_req* req, fs_args args, gy_fs_callback callback) noexcept {
  args.file = posix(file);
  return run(args.file->loop(), req, args, callback);
}

long long vector_op(fs_op op, gy_file_opaque* file, gy_fs_req* req, const gy_buf_t* bufs, int count, long long pos,
                    gy_fs_callback callback) noexcept {
  // The count is checked before it is cast to size_t, where a negative one would become huge. A
  // count of 0 is an error, not an empty transfer, and a pos of -1 does not stand for the current
  // position: both give EINVAL.
  if (count <= 0 || count > IOV_MAX || pos < 0) return refuse(req, EINVAL);
  if (bufs == nullptr) return refuse(req, EFAULT);
  // run() catches only its own exceptions, so the vector's allocation needs this outer guard.
  return gyre::or_failure(-1LL, [&] {
    // The array lives only until this lambda returns. Whatever uses args.iov after file_op() has
    // returned needs its own copy.
    std::vector<iovec> iov(static_cast<size_t>(count));
    for (size_t i = 0; i < iov.size(); ++i) iov[i] = {bufs[i].base, bufs[i].size};
    fs_args args{op};
    args.iov = iov.data();
    args.iov_count = count;
    args.n1 = pos;
    return file_op(file, req, args, callback);
  });
}

}  // namespace

GY_EXPORT long long gy_fs_stat(gy_loop_opaque* loop, gy_fs_req* req, const char* path, gy_fs_callback callback) {
  return path_op(loop, req, {fs_op::stat, path}, callback);
}

GY_EXPORT long long gy_fs_lstat(gy_loop_opaque* loop, gy_fs_req* req, const char* path, gy_fs_callback callback) {
  return path_op(loop, req, {fs_op::lstat, path}, callback);
}

GY_EXPORT long long gy_fs_rename(gy_loop_opaque* loop, gy_fs_req* req, const char* from, const char* to,
                                 gy_fs_callback callback) {
  // The existing name travels as path and the new one as path2.
  return path_op(loop, req, {fs_op::rename, from, to}, callback);
}

GY_EXPORT long long gy_fs_unlink(gy_loop_opaque* loop, gy_fs_req* req, const char* path, gy_fs_callback callback) {
  return path_op(loop, req, {fs_op::unlink, path}, callback);
}

GY_EXPORT long long gy_fs_mkdir(gy_loop_opaque* loop, gy_fs_req* req, const char* path, unsigned int mode,
                                gy_fs_callback callback) {
  // The nullptr holds the place of path2, so that mode lands in the first of the number fields.
  return path_op(loop, req, {fs_op::mkdir, path, nullptr, mode}, callback);
}

GY_EXPORT long long gy_fs_rmdir(gy_loop_opaque* loop, gy_fs_req* req, const char* path, gy_fs_callback callback) {
  return path_op(loop, req, {fs_op::rmdir, path}, callback);
}

GY_EXPORT long long gy_fs_chmod(gy_loop_opaque* loop, gy_fs_req* req, const char* path, unsigned int mode,
                                gy_fs_callback callback) {
  return path_op(loop, req, {fs_op::chmod, path, nullptr, mode}, callback);
}

GY_EXPORT long long gy_fs_truncate(gy_loop_opaque* loop, gy_fs_req* req, const char* path, long long size,
                                   gy_fs_callback callback) {
  // The size is passed on as given; a negative one is not refused at this point.
  return path_op(loop, req, {fs_op::truncate, path, nullptr, size}, callback);
}

GY_EXPORT long long gy_fs_symlink(gy_loop_opaque* loop, gy_fs_req* req, const char* target, const char* path,
                                  gy_fs_callback callback) {
  // The arguments change places: path is the link to be made and path2 the text it points to. With
  // target "a" and path "b", args.path is "b" and args.path2 is "a".
  return path_op(loop, req, {fs_op::symlink, path, target}, callback);
}

GY_EXPORT long long gy_fs_utimes(gy_loop_opaque* loop, gy_fs_req* req, const char* path, long long atime_ns,
                                 long long mtime_ns, gy_fs_callback callback) {
  return path_op(loop, req, {fs_op::utimes, path, nullptr, atime_ns, mtime_ns}, callback);
}

GY_EXPORT long long gy_fs_readlink(gy_loop_opaque* loop, gy_fs_req* req, const char* path, gy_buf_t* buf,
                                   gy_fs_callback callback) {
  // Must come before *buf is read below. Only the gy_buf_t itself is copied into args, so the
  // memory it points to stays the caller's.
  if (buf == nullptr) return refuse(req, EFAULT);
  fs_args args{fs_op::readlink, path};
  args.buf = *buf;
  return path_op(loop, req, args, callback);
}

GY_EXPORT long long gy_fs_opendir(gy_loop_opaque* loop, gy_fs_req* req, const char* path, gy_fs_callback callback) {
  return path_op(loop, req, {fs_op::opendir, path}, callback);
}

GY_EXPORT long long gy_fs_readdir(gy_fs_req* req, gy_dir_opaque* dir, gy_fs_callback callback) {
  gyre::fs_dir* d = gyre::fs_dir::from(dir);
  fs_args args{fs_op::readdir};
  args.dir = d;
  // A directory may outlive its loop, so the loop is looked up on each call. The locked reference
  // is held until the function returns, which keeps the loop in place throughout run().
  const auto loop = d->loop().lock();
  if (loop) return run(loop.get(), req, args, callback);
  // Nothing to complete on; a synchronous batch needs no loop.
  if (callback != nullptr) return refuse(req, ESHUTDOWN);
  // This path bypasses run(), so it repeats that function's check for a record and its
  // or_failure() guard, and passes 0 where run() passes the loop's flag.
  if (req == nullptr) return refuse(req, EINVAL);
  return gyre::or_failure(-1LL, [&] { return gyre::fs_perform(args, req, 0); });
}

GY_EXPORT int gy_fs_closedir(gy_dir_opaque* dir) {
  gyre::fs_dir* d = gyre::fs_dir::from(dir);
  const int result = d->close();
  // Releasing the handle may run code that changes errno, so close()'s value is kept across it.
  // The reference is dropped even when close() fails: the host must not use dir again, whatever is
  // returned.
  const int error = errno;
  d->release();
  errno = error;
  return result;
}

GY_EXPORT int gy_fs_cancel(gy_fs_req* req) { return gyre::fs_cancel(req); }

GY_EXPORT long long gy_file_stat(gy_file_opaque* file, gy_fs_req* req, gy_fs_callback callback) {
  return file_op(file, req, {fs_op::fstat}, callback);
}

GY_EXPORT long long gy_file_sync(gy_file_opaque* file, gy_fs_req* req, int data_only, gy_fs_callback callback) {
  // Any nonzero data_only selects fdatasync: 1 and -1 do the same, and 0 gives fsync.
  return file_op(file, req, {data_only ? fs_op::fdatasync : fs_op::fsync}, callback);
}

GY_EXPORT long long gy_file_truncate(gy_file_opaque* file, gy_fs_req* req, long long size, gy_fs_callback callback) {
  return file_op(file, req, {fs_op::ftruncate, nullptr, nullptr, size}, callback);
}

GY_EXPORT long long gy_file_preadv(gy_file_opaque* file, gy_fs_req* req, const gy_buf_t* bufs, int count, long long pos,
                                   gy_fs_callback callback) {
  return vector_op(fs_op::preadv, file, req, bufs, count, pos, callback);
}

GY_EXPORT long long gy_file_pwritev(gy_file_opaque* file, gy_fs_req* req, const gy_buf_t* bufs, int count,
                                    long long pos, gy_fs_callback callback) {
  return vector_op(fs_op::pwritev, file, req, bufs, count, pos, callback);
}

GY_EXPORT long long gy_file_copy_range(gy_file_opaque* file, gy_fs_req* req, long long pos, gy_file_opaque* to,
                                       long long to_pos, long long size, gy_fs_callback callback) {
  // Zero passes for all three numbers; only negative ones are refused, before either file is
  // touched.
  if (pos < 0 || to_pos < 0 || size < 0) return refuse(req, EINVAL);
  fs_args args{fs_op::copy_range, nullptr, nullptr, pos, to_pos, size};
  args.to = posix(to);
  // The operation completes on the loop of file, also where to belongs to another loop.
  return file_op(file, req, args, callback);
}

GY_EXPORT long long gy_file_sendfile(gy_file_opaque* file, gy_fs_req* req, long long pos, int fd, long long size,
                                     gy_fs_callback callback) {
  if (pos < 0 || size < 0) return refuse(req, EINVAL);
  // The 0 fills the slot that holds to_pos in gy_file_copy_range, so that size is the third number
  // in both operations.
  fs_args args{fs_op::sendfile, nullptr, nullptr, pos, 0, size};
  args.fd = fd;
  return file_op(file, req, args, callback);
}
