// A pass-through file system for disk images that logs, in the order they
// arrive, every write, every zeroing and every flush that reaches them: a
// loop device over one of its files (direct I/O) hands it each block write
// and each cache flush of the file system on that device, so prefixes of the
// log are the states a power cut can leave on the device.
//
//   logfs IMAGE_DIR LOG MOUNTPOINT [FUSE options]
//
// The files of IMAGE_DIR appear at MOUNTPOINT; a file named N.img is image
// N of the log. Writes to the extra file .mark go into the log as markers
// (the recorder's and the preloaded marker library's). The log is a
// sequence of records: a header (kind, image, offset, length, all
// little-endian) and, for writes and markers, length bytes.
#define FUSE_USE_VERSION 35
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <fuse.h>
#include <linux/falloc.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

enum Kind : uint32_t { LOG_WRITE = 1, LOG_ZERO = 2, LOG_FLUSH = 3, LOG_MARK = 4 };

struct Record {
  uint32_t kind;
  uint32_t image;
  uint64_t offset;
  uint64_t length;
};

const char* image_dir;
FILE* log_file;
const char MARK_NAME[] = "/.mark";

void log_record(Kind kind, uint32_t image, uint64_t offset, uint64_t length, const void* data) {
  Record record = {kind, image, offset, length};
  fwrite(&record, sizeof record, 1, log_file);
  if (data != nullptr) fwrite(data, 1, length, log_file);
  fflush(log_file); // all of it, even if this process is killed later
}

uint32_t image_of(const char* path) { return uint32_t(strtoul(path + 1, nullptr, 10)); }

bool is_mark(const char* path) { return strcmp(path, MARK_NAME) == 0; }

int backing_path(const char* path, char* out, size_t size) {
  int length = snprintf(out, size, "%s%s", image_dir, path);
  return length < 0 || size_t(length) >= size ? -ENAMETOOLONG : 0;
}

int fs_getattr(const char* path, struct stat* st, struct fuse_file_info*) {
  if (is_mark(path)) {
    memset(st, 0, sizeof *st);
    st->st_mode = S_IFREG | 0666;
    st->st_nlink = 1;
    return 0;
  }
  char real[4096];
  int err = backing_path(path, real, sizeof real);
  if (err != 0) return err;
  return lstat(real, st) == 0 ? 0 : -errno;
}

int fs_readdir(const char* path, void* buffer, fuse_fill_dir_t fill, off_t, struct fuse_file_info*,
               enum fuse_readdir_flags) {
  if (strcmp(path, "/") != 0) return -ENOTDIR;
  DIR* dir = opendir(image_dir);
  if (dir == nullptr) return -errno;
  fill(buffer, ".", nullptr, 0, fuse_fill_dir_flags(0));
  fill(buffer, "..", nullptr, 0, fuse_fill_dir_flags(0));
  for (struct dirent* entry; (entry = readdir(dir)) != nullptr;)
    if (entry->d_name[0] != '.') fill(buffer, entry->d_name, nullptr, 0, fuse_fill_dir_flags(0));
  closedir(dir);
  return 0;
}

int fs_open(const char* path, struct fuse_file_info* fi) {
  fi->direct_io = 1; // every request reaches us as it is made, never a cached page
  fi->keep_cache = 0;
  if (is_mark(path)) {
    fi->fh = uint64_t(-1);
    return 0;
  }
  char real[4096];
  int err = backing_path(path, real, sizeof real);
  if (err != 0) return err;
  int fd = open(real, (fi->flags & O_ACCMODE) | O_CLOEXEC);
  if (fd < 0) return -errno;
  fi->fh = uint64_t(fd);
  return 0;
}

int fs_release(const char*, struct fuse_file_info* fi) {
  if (fi->fh != uint64_t(-1)) close(int(fi->fh));
  return 0;
}

int fs_read(const char*, char* buffer, size_t size, off_t offset, struct fuse_file_info* fi) {
  if (fi->fh == uint64_t(-1)) return 0;
  ssize_t got = pread(int(fi->fh), buffer, size, offset);
  return got < 0 ? -errno : int(got);
}

int fs_write(const char* path, const char* buffer, size_t size, off_t offset,
             struct fuse_file_info* fi) {
  if (fi->fh == uint64_t(-1)) {
    log_record(LOG_MARK, 0, 0, size, buffer);
    return int(size);
  }
  size_t done = 0;
  while (done < size) {
    ssize_t put = pwrite(int(fi->fh), buffer + done, size - done, offset + off_t(done));
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) return done > 0 ? int(done) : -errno;
    done += size_t(put);
  }
  log_record(LOG_WRITE, image_of(path), uint64_t(offset), done, buffer);
  return int(done);
}

int fs_fsync(const char* path, int, struct fuse_file_info*) {
  if (!is_mark(path)) log_record(LOG_FLUSH, image_of(path), 0, 0, nullptr);
  return 0; // the images live in memory: nothing of ours to flush
}

int fs_fallocate(const char* path, int mode, off_t offset, off_t length,
                 struct fuse_file_info* fi) {
  if (fi->fh == uint64_t(-1)) return -EOPNOTSUPP;
  int fd = int(fi->fh);
  bool zeroes = (mode & (FALLOC_FL_PUNCH_HOLE | FALLOC_FL_ZERO_RANGE)) != 0;
  if (fallocate(fd, mode, offset, length) != 0) {
    if (!zeroes) return -errno;
    // A hole reads as zeroes as well, where a zeroed range is not kept.
    if (fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, offset, length) != 0)
      return -errno;
  }
  if (zeroes) log_record(LOG_ZERO, image_of(path), uint64_t(offset), uint64_t(length), nullptr);
  return 0;
}

int fs_truncate(const char* path, off_t size, struct fuse_file_info*) {
  if (is_mark(path)) return 0;
  char real[4096];
  int err = backing_path(path, real, sizeof real);
  if (err != 0) return err;
  return truncate(real, size) == 0 ? 0 : -errno;
}

void* fs_init(struct fuse_conn_info*, struct fuse_config* config) {
  config->direct_io = 1;
  config->kernel_cache = 0;
  config->attr_timeout = 0;
  config->entry_timeout = 0;
  return nullptr;
}

void fs_destroy(void*) { fflush(log_file); }

} // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    fprintf(stderr, "usage: logfs IMAGE_DIR LOG MOUNTPOINT [FUSE options]\n");
    return 2;
  }
  image_dir = realpath(argv[1], nullptr);
  log_file = fopen(argv[2], "wb");
  if (image_dir == nullptr || log_file == nullptr) {
    perror("logfs");
    return 1;
  }
  static struct fuse_operations operations;
  operations.getattr = fs_getattr;
  operations.readdir = fs_readdir;
  operations.open = fs_open;
  operations.release = fs_release;
  operations.read = fs_read;
  operations.write = fs_write;
  operations.fsync = fs_fsync;
  operations.fallocate = fs_fallocate;
  operations.truncate = fs_truncate;
  operations.init = fs_init;
  operations.destroy = fs_destroy;
  // One thread: the log holds the requests in the order they are served.
  char* fuse_argv[32];
  int fuse_argc = 0;
  fuse_argv[fuse_argc++] = argv[0];
  fuse_argv[fuse_argc++] = const_cast<char*>("-s");
  for (int i = 3; i < argc && fuse_argc < 31; ++i) fuse_argv[fuse_argc++] = argv[i];
  fuse_argv[fuse_argc] = nullptr;
  int status = fuse_main(fuse_argc, fuse_argv, &operations, nullptr);
  fclose(log_file);
  return status;
}
