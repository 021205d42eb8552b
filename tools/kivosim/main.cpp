// kivosim: serves the appliance's flash partitions and hardware-control device
// as files of a FUSE mount, creates chip images, and serves a recorded file
// (every write kept in order). See README.md.
#define FUSE_USE_VERSION 35

#include <errno.h>
#include <fcntl.h>
#include <fuse.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "tools/kivosim/fuse_serve.h"
#include "tools/kivosim/image.h"
#include "tools/kivosim/recorded_file.h"
#include "tools/kivosim/sim.h"

namespace {

using kivosim::Simulator;

using kivosim::ReadText;
using kivosim::RunFuse;

// File ids beyond the devices.
enum { kCtl = kivosim::kDevCount, kJournal, kFileCount };

// Set by Serve before RunFuse starts, and used by every Op handler, which FUSE calls one at a
// time.
Simulator *gSim = nullptr;

// Declared ahead so that Record, above its definition, can fail with the usage text.
int Usage();

// Ids below kDevCount are devices named by DevName; ctl and journal come after them.
std::string FileName(int id) {
  if (id == kCtl) return "ctl";
  if (id == kJournal) return "journal";
  return kivosim::DevName(id);
}

// Strips the leading slash and compares against every file name, so nested paths match nothing. A
// device the image lacks is reported as -1, just like an unknown name.
int FileByPath(const char *path) {
  if (path[0] != '/') return -1;
  for (int id = 0; id < kFileCount; ++id)
    if (FileName(id) == path + 1) return id < kivosim::kDevCount && !gSim->Present(id) ? -1 : id;
  return -1;
}

// The descriptor's file id and access mode travel in fh: the kernel does not
// pass the open flags with later requests.
uint64_t MakeFh(int id, int accmode) { return uint64_t(id) | uint64_t(accmode) << 8; }
// The low 8 bits hold the file id and the bits above hold the access mode. For example, id 2
// opened O_RDWR (2 on Linux) is stored as 0x202.
int FhFile(const fuse_file_info *fi) { return static_cast<int>(fi->fh & 0xFF); }
int FhMode(const fuse_file_info *fi) { return static_cast<int>(fi->fh >> 8); }

// Shared by serve and record. Zero timeouts make the kernel ask getattr again on every access, and
// direct_io sends every read and write to the handlers instead of the page cache.
void *OpInit(fuse_conn_info *, fuse_config *cfg) {
  // Sizes and data change behind the kernel's back (erase, range requests).
  cfg->attr_timeout = 0;
  // Negative lookups are not cached either, so a device that appears later is found.
  cfg->entry_timeout = 0;
  cfg->negative_timeout = 0;
  cfg->direct_io = 1;
  cfg->kernel_cache = 0;
  // From here on, SIGINT, SIGTERM and SIGHUP stop the FUSE loop.
  kivosim::ServingStarted();
  return nullptr;
}

// Zeroing makes owner and group root. The journal is read-only; every other file is readable and
// writable by all.
int OpGetattr(const char *path, struct stat *st, fuse_file_info *) {
  memset(st, 0, sizeof *st);
  if (strcmp(path, "/") == 0) {
    st->st_mode = S_IFDIR | 0755;
    st->st_nlink = 2;
    return 0;
  }
  int id = FileByPath(path);
  if (id < 0) return -ENOENT;
  st->st_nlink = 1;
  st->st_mode = S_IFREG | (id == kJournal ? 0444 : 0666);
  if (id == kJournal)
    st->st_size = static_cast<off_t>(gSim->Journal().size());
  else if (id == kCtl)
    st->st_size = static_cast<off_t>(gSim->ControlStatus().size());
  else
    st->st_size = static_cast<off_t>(gSim->FileSize(id));
  return 0;
}

int OpReaddir(const char *path, void *buf, fuse_fill_dir_t fill, off_t, fuse_file_info *,
              fuse_readdir_flags) {
  if (strcmp(path, "/") != 0) return -ENOTDIR;
  fill(buf, ".", nullptr, 0, fuse_fill_dir_flags(0));
  fill(buf, "..", nullptr, 0, fuse_fill_dir_flags(0));
  // Lists exactly the names FileByPath accepts: the devices the image has, plus ctl and journal.
  for (int id = 0; id < kFileCount; ++id)
    if (id >= kivosim::kDevCount || gSim->Present(id))
      fill(buf, FileName(id).c_str(), nullptr, 0, fuse_fill_dir_flags(0));
  return 0;
}

int OpOpen(const char *path, fuse_file_info *fi) {
  int id = FileByPath(path);
  if (id < 0) return -ENOENT;
  int accmode = fi->flags & O_ACCMODE;
  // The journal refuses write access at open, so writes never reach OpWrite through a legitimately
  // opened descriptor.
  if (id == kJournal && accmode != O_RDONLY) return -EACCES;
  if (id < kivosim::kDevCount) {
    // Only devices are opened in the simulator, which may refuse; its negative errno goes straight
    // back to the caller.
    int res = gSim->Open(id, accmode);
    if (res < 0) return res;
  }
  fi->direct_io = 1;
  fi->keep_cache = 0;
  // The access mode is kept so that OpIoctl can later tell whether the descriptor may write.
  fi->fh = MakeFh(id, accmode);
  return 0;
}

int OpRelease(const char *, fuse_file_info *fi) {
  int id = FhFile(fi);
  // Pairs with the Open in OpOpen; ctl and journal were never opened in the simulator.
  if (id < kivosim::kDevCount) gSim->Release(id);
  return 0;
}

// Device files keep their size: "dd of=" opens them with O_TRUNC.
int OpTruncate(const char *path, off_t, fuse_file_info *) {
  // The requested size is ignored: any known file reports success and keeps its size.
  return FileByPath(path) < 0 ? -ENOENT : 0;
}

int OpRead(const char *, char *buf, size_t size, off_t off, fuse_file_info *fi) {
  int id = FhFile(fi);
  // Text files are generated afresh on each read, so a reader sees the current state at every
  // offset.
  if (id == kJournal) return ReadText(gSim->Journal(), buf, size, off);
  if (id == kCtl) return ReadText(gSim->ControlStatus(), buf, size, off);
  // Checked here because device offsets are converted to unsigned before reaching the simulator.
  if (off < 0) return -EINVAL;
  return static_cast<int>(
      gSim->Read(id, static_cast<uint64_t>(off), size, reinterpret_cast<uint8_t *>(buf)));
}

int OpWrite(const char *, const char *buf, size_t size, off_t off, fuse_file_info *fi) {
  int id = FhFile(fi);
  if (id == kJournal) return -EACCES;
  if (id == kCtl) {
    std::string bad;
    // Each write is one whole command, whatever its offset, and a command split across writes is
    // not joined.
    int res = gSim->Control(std::string(buf, size), &bad);
    if (res < 0)
      fprintf(stderr, "kivosim: ctl: not a command: \"%s\" (see tools/kivosim/README.md)\n",
              bad.c_str());
    // On success the full size is reported as written; on failure the simulator's negative code is
    // returned.
    return res < 0 ? res : static_cast<int>(size);
  }
  if (off < 0) return -EINVAL;
  return static_cast<int>(gSim->Write(id, static_cast<uint64_t>(off),
                                      reinterpret_cast<const uint8_t *>(buf), size));
}

int OpIoctl(const char *, unsigned int cmd, void *, fuse_file_info *fi, unsigned int flags,
            void *data) {
  // ioctls on the mount's directory are not supported.
  if (flags & FUSE_IOCTL_DIR) return -ENOTTY;
  int id = FhFile(fi);
  // Only device files take ioctls.
  if (id >= kivosim::kDevCount) return -ENOTTY;
  int mode = FhMode(fi);
  // The last argument tells the simulator whether the descriptor was opened for writing.
  return gSim->Ioctl(id, cmd, mode == O_WRONLY || mode == O_RDWR, static_cast<uint8_t *>(data));
}

// ---- record: one plain file whose every write is kept ------------------------

kivosim::RecordedFile *gRecorded = nullptr;

// The leading slash matches FUSE paths; the name without it (name + 1) is what readdir lists.
const char kRecordedName[] = "/file";
const char kRecordLogName[] = "/writes";

// There are only two files, matched by exact path.
int RecGetattr(const char *path, struct stat *st, fuse_file_info *) {
  memset(st, 0, sizeof *st);  // owner and group root
  if (strcmp(path, "/") == 0) {
    st->st_mode = S_IFDIR | 0755;
    st->st_nlink = 2;
    return 0;
  }
  st->st_nlink = 1;
  if (strcmp(path, kRecordedName) == 0) {
    // What the tool itself would have made: root's regular file, 0644.
    st->st_mode = S_IFREG | 0644;
    st->st_size = static_cast<off_t>(gRecorded->Size());
    return 0;
  }
  if (strcmp(path, kRecordLogName) == 0) {
    st->st_mode = S_IFREG | 0444;
    st->st_size = static_cast<off_t>(gRecorded->Log().size());
    return 0;
  }
  return -ENOENT;
}

int RecReaddir(const char *path, void *buf, fuse_fill_dir_t fill, off_t, fuse_file_info *,
               fuse_readdir_flags) {
  if (strcmp(path, "/") != 0) return -ENOTDIR;
  for (const char *name : {".", "..", kRecordedName + 1, kRecordLogName + 1})
    fill(buf, name, nullptr, 0, fuse_fill_dir_flags(0));
  return 0;
}

// fh 1 marks the write log and 0 the recorded file; RecRead and RecWrite dispatch on it.
int RecOpen(const char *path, fuse_file_info *fi) {
  bool log = strcmp(path, kRecordLogName) == 0;
  if (!log && strcmp(path, kRecordedName) != 0) return -ENOENT;
  if (log && (fi->flags & O_ACCMODE) != O_RDONLY) return -EACCES;
  fi->direct_io = 1;
  fi->keep_cache = 0;
  fi->fh = log ? 1 : 0;
  // O_TRUNC empties the file at open. RecTruncate is not enough for it, since it is not relied on
  // for O_TRUNC.
  if (!log && (fi->flags & O_TRUNC)) gRecorded->Truncate(0);
  return 0;
}

// Only the recorded file can be resized; the log refuses it.
int RecTruncate(const char *path, off_t size, fuse_file_info *) {
  if (strcmp(path, kRecordedName) != 0) return -EACCES;
  if (size < 0) return -EINVAL;
  gRecorded->Truncate(static_cast<uint64_t>(size));
  return 0;
}

int RecRead(const char *, char *buf, size_t size, off_t off, fuse_file_info *fi) {
  if (fi->fh == 1) return ReadText(gRecorded->Log(), buf, size, off);
  if (off < 0) return -EINVAL;
  return static_cast<int>(gRecorded->Read(static_cast<uint64_t>(off), buf, size));
}

int RecWrite(const char *, const char *buf, size_t size, off_t off, fuse_file_info *fi) {
  if (fi->fh == 1) return -EACCES;
  if (off < 0) return -EINVAL;
  return static_cast<int>(gRecorded->Write(static_cast<uint64_t>(off), buf, size));
}

// Takes exactly "record MOUNTPOINT", optionally followed by -d. The RecordedFile lives on this
// stack frame for as long as RunFuse serves.
int Record(int argc, char **argv) {
  if (argc < 3 || argc > 4 || (argc == 4 && strcmp(argv[3], "-d") != 0)) return Usage();
  kivosim::RecordedFile file;
  gRecorded = &file;
  fuse_operations ops{};
  // OpInit is reused so the recorded file gets the same uncached access and the same signal
  // handling as serve.
  ops.init = OpInit;
  ops.getattr = RecGetattr;
  ops.readdir = RecReaddir;
  ops.open = RecOpen;
  ops.truncate = RecTruncate;
  ops.read = RecRead;
  ops.write = RecWrite;
  return RunFuse("kivosim", argv[0], argv[2], "kivorec", argc == 4, ops);
}

void PrintUsage(FILE *out) {
  fprintf(out, "usage: kivosim %s", kivosim::kCreateUsage);
  fprintf(out, "       kivosim serve IMAGE MOUNTPOINT --erase-size N [--flash-base ADDR] [-d]\n");
  fprintf(out, "       kivosim record MOUNTPOINT [-d]\n");
  fprintf(out, "       kivosim --help | --version\n");
}

int Usage() {
  PrintUsage(stderr);
  return 2;
}

int Help() {
  PrintUsage(stdout);
  fputs("\n"
        "The appliance's flash chip and hardware-control device in user space:\n"
        "  create  writes a chip image (the same command as fistool create)\n"
        "  serve   serves IMAGE at MOUNTPOINT as the files mtd0..mtd5 (one per FIS\n"
        "          partition), kivobios, ttyS1, ctl (fault injection, clock) and\n"
        "          journal (one line per request); it stays in the foreground until\n"
        "          unmounted, Ctrl-C, SIGTERM or SIGHUP; --erase-size is the chip's\n"
        "          erase block (64K on the appliance); -d adds FUSE's debug output\n"
        "  record  serves a file whose every write is journaled (the tests' progress\n"
        "          recorder)\n"
        "See tools/kivosim/README.md. Exit status: 0 done; 2 bad usage or input.\n",
        stdout);
  return 0;
}

// Parses a number that must fit in 32 bits; on failure v is left unchanged.
bool Number32(const char *text, uint32_t *v) {
  uint64_t x = 0;
  if (!kivosim::ParseNumber(text, &x) || x > UINT32_MAX) return false;
  *v = static_cast<uint32_t>(x);
  return true;
}

// argv[2] is the image and argv[3] the mount point; options start at argv[4].
int Serve(int argc, char **argv) {
  if (argc < 4) {
    fprintf(stderr, "kivosim: serve needs an IMAGE and a MOUNTPOINT\n");
    return Usage();
  }
  const char *image = argv[2];
  std::string mountpoint = argv[3];
  uint32_t erase_size = 0, flash_base = 0;
  bool debug = false;
  for (int i = 4; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "-d") {
      debug = true;
    } else if ((a == "--erase-size" || a == "--flash-base") && i + 1 < argc) {
      if (!Number32(argv[++i], a == "--erase-size" ? &erase_size : &flash_base)) {
        fprintf(stderr, "kivosim: bad number for %s: %s\n", a.c_str(), argv[i]);
        return 2;
      }
    } else {
      fprintf(stderr, "kivosim: serve does not take %s\n", a.c_str());
      return Usage();
    }
  }
  if (erase_size == 0) {
    fprintf(stderr, "kivosim: serve needs --erase-size N, the chip's erase block (64K on the "
                    "appliance)\n");
    return 2;
  }
  // Opened read-write because the mapping below is shared and writable, so writes through the
  // mount change the image file itself.
  int fd = open(image, O_RDWR | O_CLOEXEC);
  struct stat st;
  if (fd < 0 || fstat(fd, &st) != 0) {
    fprintf(stderr, "kivosim: cannot open %s: %s\n", image, strerror(errno));
    return 2;
  }
  // The size must fit the simulator's 32-bit chip size.
  if (st.st_size <= 0 || static_cast<uint64_t>(st.st_size) > UINT32_MAX) {
    fprintf(stderr, "kivosim: %s: a chip image of 1 byte to 4 GiB is needed\n", image);
    return 2;
  }
  void *map = mmap(nullptr, static_cast<size_t>(st.st_size), PROT_READ | PROT_WRITE, MAP_SHARED,
                   fd, 0);
  // The descriptor is no longer needed once the mapping exists; the mapping keeps the file's pages
  // available.
  close(fd);
  if (map == MAP_FAILED) {
    fprintf(stderr, "kivosim: cannot map %s: %s\n", image, strerror(errno));
    return 2;
  }
  Simulator sim(static_cast<uint8_t *>(map), static_cast<uint32_t>(st.st_size), erase_size,
                flash_base);
  // The partitions must load from the image before anything is mounted; otherwise nothing is
  // served.
  std::string err = sim.LoadPartitions();
  if (!err.empty()) {
    fprintf(stderr, "kivosim: %s: %s\n", image, err.c_str());
    return 2;
  }
  gSim = &sim;

  fuse_operations ops{};
  ops.init = OpInit;
  ops.getattr = OpGetattr;
  ops.readdir = OpReaddir;
  ops.open = OpOpen;
  ops.release = OpRelease;
  ops.truncate = OpTruncate;
  ops.read = OpRead;
  ops.write = OpWrite;
  ops.ioctl = OpIoctl;

  int rc = RunFuse("kivosim", argv[0], mountpoint, "kivosim", debug, ops);
  // Flushes the image's changed pages to the file before unmapping.
  msync(map, static_cast<size_t>(st.st_size), MS_SYNC);
  munmap(map, static_cast<size_t>(st.st_size));
  return rc;
}

}  // namespace

int main(int argc, char **argv) {
  // Help and version are recognised only as the sole argument.
  if (argc == 2 && (strcmp(argv[1], "--help") == 0 || strcmp(argv[1], "-h") == 0)) return Help();
  // As the tools print it (tools/common/cli.h, which lies above the
  // simulator's core).
  if (argc == 2 && strcmp(argv[1], "--version") == 0) {
    printf("kivosim (updater tools) %s\n", UPDATER_VERSION);
    return 0;
  }
  // create requires at least the image argument here; with none, the usage is printed.
  if (argc >= 3 && strcmp(argv[1], "create") == 0)
    return kivosim::CreateImageCommand("kivosim", std::vector<std::string>(argv + 2, argv + argc));
  if (argc >= 2 && strcmp(argv[1], "serve") == 0) return Serve(argc, argv);
  if (argc >= 2 && strcmp(argv[1], "record") == 0) return Record(argc, argv);
  return Usage();
}
