// kivovol: serves a data volume whose changes stay volatile until flushed,
// and cuts its power on command. See README.md.
#define FUSE_USE_VERSION 35

#include <errno.h>
#include <fcntl.h>
#include <fuse.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "tools/kivosim/fuse_serve.h"
#include "tools/kivovol/volume.h"

namespace {

using kivovol::Ino;
using kivovol::Volume;

// Serve points this at its local Volume before serving starts. Every handler dereferences it
// without a check, so it must be set before any request arrives.
Volume *gVolume = nullptr;
std::string gJournal;  // one line per durability request, power cut or sync
// Numbers the journal lines, starting at 1. "journal clear" empties only the text, so numbering
// carries on after a clear.
uint64_t gSeq = 0;

// These are the fixed entries of the mount's top directory. The volume's tree lives under /volume;
// the other three are synthetic. OpReaddir drops the leading slash with "+ 1".
const char kVolumeDir[] = "/volume";
const char kCtl[] = "/ctl";
const char kJournalFile[] = "/journal";
const char kVolatileFile[] = "/volatile";

// Descriptors of the mount's own files carry these in fh; the volume's
// carry the node number (never this large).
constexpr uint64_t kFhCtl = ~0ull;
constexpr uint64_t kFhJournal = ~0ull - 1;
constexpr uint64_t kFhVolatile = ~0ull - 2;
// This is the smallest reserved value. "fh >= kFhTop" selects the mount's own files and the top
// directory; "fh < kFhTop" selects a volume node.
constexpr uint64_t kFhTop = ~0ull - 3;

void Log(const std::string &what) {
  // For example, the first logged sync becomes the line "1 sync".
  gJournal += std::to_string(++gSeq) + " " + what + "\n";
}

// The volume's path of a path of the mount; false for the mount's own files.
bool InVolume(const char *path, std::string *inner) {
  if (!path) return false;
  // "/volume" must match as a whole component. "/volume/a" yields "/a" and "/volume" yields "/",
  // while "/volumes" is rejected because the next character is neither the end nor a slash.
  const size_t n = sizeof kVolumeDir - 1;
  if (strncmp(path, kVolumeDir, n) != 0 || (path[n] != '\0' && path[n] != '/')) return false;
  *inner = path[n] ? path + n : "/";
  return true;
}

uint64_t OwnFile(const char *path) {
  if (!path) return 0;
  if (strcmp(path, kCtl) == 0) return kFhCtl;
  if (strcmp(path, kJournalFile) == 0) return kFhJournal;
  if (strcmp(path, kVolatileFile) == 0) return kFhVolatile;
  if (strcmp(path, "/") == 0) return kFhTop;
  // Zero means "not an own file"; every reserved value is nonzero.
  return 0;
}

// The node a request is about: its descriptor's, else its path's.
int NodeOf(const char *path, const fuse_file_info *fi, Ino *ino) {
  // A volume descriptor already names its node. This also covers requests with a null path
  // (nullpath_ok) and files renamed or unlinked since they were opened.
  if (fi && fi->fh < kFhTop) {
    *ino = fi->fh;
    return 0;
  }
  std::string inner;
  // The top-level paths other than /volume have no volume node, so they report ENOENT here.
  if (!InVolume(path, &inner)) return -ENOENT;
  return gVolume->Lookup(inner, ino);
}

std::string OwnText(uint64_t fh) {
  if (fh == kFhJournal) return gJournal;
  if (fh == kFhVolatile) return gVolume->Volatile();
  return "";
}

void *OpInit(fuse_conn_info *, fuse_config *cfg) {
  // A power cut changes the files behind the kernel's back: nothing cached.
  cfg->attr_timeout = 0;
  cfg->entry_timeout = 0;
  cfg->negative_timeout = 0;
  // Every read and write reaches OpRead and OpWrite. Without this, page-cached data could outlive
  // a power cut.
  cfg->direct_io = 1;
  cfg->kernel_cache = 0;
  cfg->hard_remove = 1;  // no ".fuse_hidden" names for open files unlinked
  // Handlers that get a descriptor may receive a null path. Those handlers consult fi->fh first
  // for that reason.
  cfg->nullpath_ok = 1;
  // The kernel reports the node numbers that Volume::Stat puts in st_ino.
  cfg->use_ino = 1;
  kivosim::ServingStarted();
  return nullptr;
}

int OpGetattr(const char *path, struct stat *st, fuse_file_info *fi) {
  // With a descriptor the choice comes from fh, because the path may be null. Without one, it
  // comes from the path.
  const uint64_t own = fi ? (fi->fh >= kFhTop ? fi->fh : 0) : OwnFile(path);
  if (own) {
    memset(st, 0, sizeof *st);
    if (own == kFhTop) {
      st->st_mode = S_IFDIR | 0755;
      // The count is 2 for the directory's own "." and name, plus 1 for the ".." of its only
      // subdirectory, "volume".
      st->st_nlink = 3;
    } else {
      st->st_mode = S_IFREG | (own == kFhCtl ? 0600 : 0444);
      st->st_nlink = 1;
      // The size is the text's current length. Since attributes are never cached, it is recomputed
      // on every call.
      st->st_size = static_cast<off_t>(OwnText(own).size());
    }
    return 0;
  }
  Ino ino;
  int r = NodeOf(path, fi, &ino);
  return r < 0 ? r : gVolume->Stat(ino, st);
}

int OpReadlink(const char *path, char *buf, size_t size) {
  std::string inner, target;
  if (!InVolume(path, &inner)) return -EINVAL;
  int r = gVolume->Readlink(inner, &target);
  if (r < 0) return r;
  // snprintf truncates to size - 1 bytes and always terminates the string, which is the form FUSE
  // readlink expects.
  snprintf(buf, size, "%s", target.c_str());
  return 0;
}

uid_t CallerUid() { return fuse_get_context()->uid; }
gid_t CallerGid() { return fuse_get_context()->gid; }

int OpMkdir(const char *path, mode_t mode) {
  std::string inner;
  // The top level's entries are fixed, so creating anything outside /volume is refused.
  if (!InVolume(path, &inner)) return -EACCES;
  return gVolume->Mkdir(inner, mode & ~fuse_get_context()->umask, CallerUid(), CallerGid());
}

int OpUnlink(const char *path) {
  std::string inner;
  return InVolume(path, &inner) ? gVolume->Unlink(inner) : -EACCES;
}

int OpRmdir(const char *path) {
  std::string inner;
  return InVolume(path, &inner) ? gVolume->Rmdir(inner) : -EACCES;
}

int OpSymlink(const char *target, const char *path) {
  std::string inner;
  if (!InVolume(path, &inner)) return -EACCES;
  return gVolume->Symlink(target, inner, CallerUid(), CallerGid());
}

int OpRename(const char *from, const char *to, unsigned int flags) {
  std::string a, b;
  // A move or link that touches the mount's own files is not within the volume, so it reports a
  // cross-device error.
  if (!InVolume(from, &a) || !InVolume(to, &b)) return -EXDEV;
  // Only RENAME_NOREPLACE is supported. RENAME_EXCHANGE or any other flag gets EINVAL.
  if (flags & ~static_cast<unsigned>(RENAME_NOREPLACE)) return -EINVAL;
  return gVolume->Rename(a, b, flags & RENAME_NOREPLACE);
}

int OpLink(const char *from, const char *to) {
  std::string a, b;
  if (!InVolume(from, &a) || !InVolume(to, &b)) return -EXDEV;
  return gVolume->Link(a, b);
}

int OpChmod(const char *path, mode_t mode, fuse_file_info *fi) {
  Ino ino;
  int r = NodeOf(path, fi, &ino);
  return r < 0 ? r : gVolume->Chmod(ino, mode);
}

int OpChown(const char *path, uid_t uid, gid_t gid, fuse_file_info *fi) {
  Ino ino;
  int r = NodeOf(path, fi, &ino);
  return r < 0 ? r : gVolume->Chown(ino, uid, gid);
}

int OpTruncate(const char *path, off_t size, fuse_file_info *fi) {
  if (size < 0) return -EINVAL;
  // Truncating an own file is accepted and ignored. The fh test covers ftruncate calls that arrive
  // with a null path.
  if (OwnFile(path) || (fi && fi->fh >= kFhTop)) return 0;  // "echo cut > ctl"
  Ino ino;
  int r = NodeOf(path, fi, &ino);
  return r < 0 ? r : gVolume->Truncate(ino, static_cast<uint64_t>(size));
}

int OpUtimens(const char *path, const timespec tv[2], fuse_file_info *fi) {
  if (OwnFile(path)) return 0;
  Ino ino;
  int r = NodeOf(path, fi, &ino);
  return r < 0 ? r : gVolume->Utimens(ino, tv);
}

// fh holds the node number. Opened counts descriptors so that a file unlinked while open keeps its
// bytes until OpRelease.
int OpenNode(Ino ino, fuse_file_info *fi) {
  fi->direct_io = 1;
  fi->keep_cache = 0;
  fi->fh = ino;
  gVolume->Opened(ino);
  return 0;
}

int OpOpen(const char *path, fuse_file_info *fi) {
  if (uint64_t own = OwnFile(path)) {
    if (own == kFhTop) return -EISDIR;
    // Only ctl may be opened for writing; journal and volatile are read-only.
    if (own != kFhCtl && (fi->flags & O_ACCMODE) != O_RDONLY) return -EACCES;
    fi->direct_io = 1;
    fi->fh = own;
    return 0;
  }
  Ino ino;
  int r = NodeOf(path, nullptr, &ino);
  if (r < 0) return r;
  // The truncation becomes a pending change like any other, so a power cut can undo it.
  if (fi->flags & O_TRUNC) {
    r = gVolume->Truncate(ino, 0);
    if (r < 0) return r;
  }
  return OpenNode(ino, fi);
}

int OpCreate(const char *path, mode_t mode, fuse_file_info *fi) {
  std::string inner;
  if (!InVolume(path, &inner)) return -EACCES;
  Ino ino;
  int r = gVolume->Create(inner, mode & ~fuse_get_context()->umask, CallerUid(), CallerGid(),
                          &ino);
  return r < 0 ? r : OpenNode(ino, fi);
}

int OpRead(const char *, char *buf, size_t size, off_t off, fuse_file_info *fi) {
  // The own file's text is rebuilt on each read, so an offset refers to the text as it is at that
  // moment.
  if (fi->fh >= kFhTop) return kivosim::ReadText(OwnText(fi->fh), buf, size, off);
  if (off < 0) return -EINVAL;
  return static_cast<int>(gVolume->Read(fi->fh, static_cast<uint64_t>(off), buf, size));
}

// ---- control ------------------------------------------------------------------

bool Number(const std::string &word, uint64_t *v) {
  if (word.empty()) return false;
  char *end = nullptr;
  errno = 0;
  // Base 0 accepts "0x10" (16) and "010" (8). A leading '-' is rejected separately because
  // strtoull would otherwise wrap it into a huge value.
  unsigned long long x = strtoull(word.c_str(), &end, 0);
  if (errno != 0 || *end != '\0' || word[0] == '-') return false;
  *v = x;
  return true;
}

// One command: false when it is not one (nothing done).
bool Command(const std::string &line, bool apply) {
  std::istringstream in(line);
  std::vector<std::string> w;
  for (std::string word; in >> word;) w.push_back(word);
  // Blank lines are valid no-ops.
  if (w.empty()) return true;
  if (w.size() == 1 && w[0] == "sync") {
    if (apply) {
      gVolume->Sync();
      Log("sync");
    }
    return true;
  }
  if (w.size() == 2 && w[0] == "journal" && w[1] == "clear") {
    if (apply) gJournal.clear();
    return true;
  }
  // Both default to 0, so a bare "cut" keeps none of the pending changes.
  uint64_t percent = 0, seed = 0;
  if (w[0] != "cut") return false;
  // Accepted forms are "cut" and "cut keep P S", with 0 <= P <= 100 and S fitting 32 bits, e.g.
  // "cut keep 50 7".
  if (w.size() != 1 &&
      !(w.size() == 4 && w[1] == "keep" && Number(w[2], &percent) && percent <= 100 &&
        Number(w[3], &seed) && seed <= UINT32_MAX)) {
    return false;
  }
  if (apply) {
    // The count is taken before PowerCut empties the pending lists, so the journal records how
    // many changes were at risk.
    const size_t volatileCount = gVolume->VolatileCount();
    gVolume->PowerCut(static_cast<uint32_t>(seed), static_cast<unsigned>(percent));
    // The words are logged as typed, e.g. "4 cut volatile=5 keep=0x32 seed=7".
    Log("cut volatile=" + std::to_string(volatileCount) +
        (w.size() == 4 ? " keep=" + w[2] + " seed=" + w[3] : ""));
  }
  return true;
}

int Control(const std::string &text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  for (const std::string &line : lines) {
    // Every line is checked with apply=false before any runs, so a write containing one bad line
    // changes nothing.
    if (!Command(line, false)) {
      fprintf(stderr, "kivovol: ctl: not a command: \"%s\" (see tools/kivovol/README.md)\n",
              line.c_str());
      return -EINVAL;
    }
  }
  for (const std::string &line : lines) Command(line, true);
  return 0;
}

int OpWrite(const char *, const char *buf, size_t size, off_t off, fuse_file_info *fi) {
  if (fi->fh == kFhCtl) {
    // Each write is parsed on its own and the offset is ignored. A command split across two writes
    // fails.
    int r = Control(std::string(buf, size));
    return r < 0 ? r : static_cast<int>(size);
  }
  // The other own descriptors are not writable.
  if (fi->fh >= kFhTop) return -EACCES;
  if (off < 0) return -EINVAL;
  return static_cast<int>(gVolume->Write(fi->fh, static_cast<uint64_t>(off), buf, size));
}

int OpRelease(const char *, fuse_file_info *fi) {
  // Only volume nodes keep open counts.
  if (fi->fh < kFhTop) gVolume->Released(fi->fh);
  return 0;
}

// Flushes of a file: its data, as fsync and fdatasync make it durable.
int OpFsync(const char *, int datasync, fuse_file_info *fi) {
  // Flushing an own file is a successful no-op.
  if (fi->fh >= kFhTop) return 0;
  // The path is computed at flush time. A file that no name reaches logs an empty path.
  Log(std::string(datasync ? "fdatasync " : "fsync ") + gVolume->PathOf(fi->fh));
  gVolume->Flush(fi->fh);
  return 0;
}

int OpOpendir(const char *path, fuse_file_info *fi) {
  // "/" is the only own path that is a directory. The other own paths fall through to NodeOf and
  // get ENOENT.
  if (OwnFile(path) == kFhTop) {
    fi->fh = kFhTop;
    return 0;
  }
  Ino ino;
  int r = NodeOf(path, nullptr, &ino);
  if (r < 0) return r;
  // Get is non-null here because the lookup just succeeded.
  if (!gVolume->Get(ino)->IsDir()) return -ENOTDIR;
  fi->fh = ino;
  return 0;
}

int OpReaddir(const char *, void *buf, fuse_fill_dir_t fill, off_t, fuse_file_info *fi,
              fuse_readdir_flags) {
  // The offset is ignored and the whole listing goes out in one call, with no attributes.
  fill(buf, ".", nullptr, 0, fuse_fill_dir_flags(0));
  fill(buf, "..", nullptr, 0, fuse_fill_dir_flags(0));
  std::vector<std::string> names;
  if (fi->fh == kFhTop) {
    names = {kVolumeDir + 1, kCtl + 1, kJournalFile + 1, kVolatileFile + 1};
  } else {
    int r = gVolume->List(fi->fh, &names);
    if (r < 0) return r;
  }
  for (const std::string &n : names) fill(buf, n.c_str(), nullptr, 0, fuse_fill_dir_flags(0));
  return 0;
}

// Flush of a directory: its entries.
int OpFsyncdir(const char *, int datasync, fuse_file_info *fi) {
  if (fi->fh >= kFhTop) return 0;
  // Only this directory's entry changes become durable; the data of the files it names does not.
  Log(std::string(datasync ? "fdatasyncdir " : "fsyncdir ") + gVolume->PathOf(fi->fh));
  gVolume->Flush(fi->fh);
  return 0;
}

int OpStatfs(const char *, struct statvfs *st) {
  memset(st, 0, sizeof *st);
  const uint64_t block = 4096;
  st->f_bsize = block;
  st->f_frsize = block;
  st->f_blocks = gVolume->capacity() / block;
  // The block count rounds up. For example, capacity 10000 gives 2 blocks, used 5000 rounds up to
  // 2, so free is 0.
  const uint64_t used = (gVolume->used() + block - 1) / block;
  st->f_bfree = st->f_bavail = st->f_blocks > used ? st->f_blocks - used : 0;
  // Inode counts are fixed at 1 << 20 and are not tracked.
  st->f_files = st->f_ffree = st->f_favail = 1 << 20;
  st->f_namemax = 255;
  return 0;
}

int OpFallocate(const char *, int, off_t, off_t, fuse_file_info *) { return -EOPNOTSUPP; }

void PrintUsage(FILE *out) {
  fprintf(out, "usage: kivovol serve MOUNTPOINT --size N [-d]\n"
               "       kivovol --help\n");
}

int Usage() {
  PrintUsage(stderr);
  return 2;
}

int Help() {
  PrintUsage(stdout);
  fputs("\n"
        "A data volume that forgets what was not flushed: serves at MOUNTPOINT\n"
        "  volume    the volume's root directory (empty at the start), N bytes\n"
        "            (k/K, m/M, g/G suffixes)\n"
        "  ctl       commands: \"cut\", \"cut keep PERCENT SEED\", \"sync\",\n"
        "            \"journal clear\"\n"
        "  journal   one line per flush (fsync, fdatasync, fsyncdir), sync and cut\n"
        "  volatile  one line per change not yet on the disk\n"
        "It stays in the foreground until unmounted, Ctrl-C, SIGTERM or SIGHUP;\n"
        "-d adds FUSE's debug output. See tools/kivovol/README.md.\n"
        "Exit status: 0 done; 2 bad usage.\n",
        stdout);
  return 0;
}

bool Size(const char *text, uint64_t *v) {
  std::string s = text;
  uint64_t unit = 1;
  if (!s.empty()) {
    const char c = s.back();
    if (c == 'k' || c == 'K') unit = 1ull << 10;
    if (c == 'm' || c == 'M') unit = 1ull << 20;
    if (c == 'g' || c == 'G') unit = 1ull << 30;
    if (unit != 1) s.pop_back();
  }
  uint64_t n = 0;
  // For example, "64m" gives 67108864. The bound keeps n * unit at or below UINT64_MAX >> 1. A
  // bare suffix such as "m" leaves an empty string and fails.
  if (!Number(s, &n) || n == 0 || n > (UINT64_MAX >> 1) / unit) return false;
  *v = n * unit;
  return true;
}

int Serve(int argc, char **argv) {
  if (argc < 3) return Usage();
  const std::string mountpoint = argv[2];
  uint64_t capacity = 0;
  bool debug = false;
  // argv[1] is "serve" and argv[2] is the mount point. A later --size replaces an earlier one, and
  // "--size" with no value falls to the error branch.
  for (int i = 3; i < argc; ++i) {
    if (strcmp(argv[i], "-d") == 0) {
      debug = true;
    } else if (strcmp(argv[i], "--size") == 0 && i + 1 < argc) {
      if (!Size(argv[++i], &capacity)) {
        fprintf(stderr, "kivovol: bad size: %s\n", argv[i]);
        return 2;
      }
    } else {
      fprintf(stderr, "kivovol: serve does not take %s\n", argv[i]);
      return Usage();
    }
  }
  if (capacity == 0) {
    fprintf(stderr, "kivovol: serve needs --size N\n");
    return 2;
  }
  // The volume lives on this frame while RunFuse runs, so gVolume stays valid for as long as
  // requests are served here.
  Volume volume(capacity);
  gVolume = &volume;

  fuse_operations ops{};
  ops.init = OpInit;
  ops.getattr = OpGetattr;
  ops.readlink = OpReadlink;
  ops.mkdir = OpMkdir;
  ops.unlink = OpUnlink;
  ops.rmdir = OpRmdir;
  ops.symlink = OpSymlink;
  ops.rename = OpRename;
  ops.link = OpLink;
  ops.chmod = OpChmod;
  ops.chown = OpChown;
  ops.truncate = OpTruncate;
  ops.open = OpOpen;
  ops.read = OpRead;
  ops.write = OpWrite;
  ops.statfs = OpStatfs;
  ops.release = OpRelease;
  ops.fsync = OpFsync;
  ops.opendir = OpOpendir;
  ops.readdir = OpReaddir;
  ops.fsyncdir = OpFsyncdir;
  ops.create = OpCreate;
  ops.utimens = OpUtimens;
  ops.fallocate = OpFallocate;

  return kivosim::RunFuse("kivovol", argv[0], mountpoint, "kivovol", debug, ops);
}

}  // namespace

int main(int argc, char **argv) {
  if (argc == 2 && (strcmp(argv[1], "--help") == 0 || strcmp(argv[1], "-h") == 0)) return Help();
  if (argc >= 2 && strcmp(argv[1], "serve") == 0) return Serve(argc, argv);
  return Usage();
}
