// The simulated data volume behind the kivovol file system: a directory
// tree held in memory whose changes stay volatile until made durable, as in
// a disk's page cache. No FUSE in here: the file system layer maps requests
// to these methods, which answer like a local file system (0, a count, or a
// negative errno).
//
// Every file keeps two states: what readers see now, and what the disk
// holds. A data change (write, truncation) of a file is volatile until the
// file is flushed (fsync, fdatasync); a change of a directory's entries
// (create, link, unlink, rename, mkdir, rmdir, symlink) is volatile until
// that directory is flushed. Sync() makes everything durable. PowerCut()
// drops what is volatile, or keeps a random subset of it, and the tree reads
// back as the disk holds it.
#ifndef TOOLS_KIVOVOL_VOLUME_H_
#define TOOLS_KIVOVOL_VOLUME_H_

#include <sys/stat.h>
#include <sys/types.h>
#include <time.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace kivovol {

using Ino = uint64_t;
constexpr Ino kRootIno = 1;

// One change not yet on the disk.
struct Change {
  enum Kind { kWrite, kTruncate, kLink, kUnlink, kRename };
  Kind kind = kWrite;
  uint64_t off = 0;     // kWrite: offset; kTruncate: the new size
  std::string bytes;    // kWrite: the bytes
  std::string name;     // kLink, kUnlink: the name; kRename: the old name
  std::string to;       // kRename: the new name
  Ino ino = 0;          // kLink, kRename: the node the name leads to
};

struct Node {
  mode_t mode = 0;  // type and permissions
  uid_t uid = 0;
  gid_t gid = 0;
  timespec atime{}, mtime{}, ctime{};
  std::string data;     // a file's bytes, or a symbolic link's target, as read now
  std::string durable;  // a file's bytes on the disk
  std::map<std::string, Ino> entries;         // a directory's names now
  std::map<std::string, Ino> durableEntries;  // its names on the disk
  std::vector<Change> pending;                // volatile changes, in order
  uint32_t nlink = 0;  // names that lead here now (+ subdirectories' "..")
  uint32_t opens = 0;  // open descriptors
  bool IsDir() const { return S_ISDIR(mode); }
};

class Volume {
 public:
  // A volume of capacity bytes with an empty root directory (0755, root's),
  // durable as it is.
  explicit Volume(uint64_t capacity);

  // The node at a path of the volume ("/" the root; no "." or ".."
  // components, as the kernel resolves them): 0 or -ENOENT, -ENOTDIR,
  // -ENAMETOOLONG.
  int Lookup(const std::string &path, Ino *ino) const;
  const Node *Get(Ino ino) const;
  int Stat(Ino ino, struct stat *st) const;

  // Changes of names. Each answers 0 or a negative errno.
  int Create(const std::string &path, mode_t mode, uid_t uid, gid_t gid, Ino *ino);
  int Mkdir(const std::string &path, mode_t mode, uid_t uid, gid_t gid);
  int Symlink(const std::string &target, const std::string &path, uid_t uid, gid_t gid);
  int Link(const std::string &from, const std::string &to);
  int Unlink(const std::string &path);
  int Rmdir(const std::string &path);
  // noReplace: RENAME_NOREPLACE.
  int Rename(const std::string &from, const std::string &to, bool noReplace);
  int Readlink(const std::string &path, std::string *target) const;
  // The names of a directory ("." and ".." not included).
  int List(Ino dir, std::vector<std::string> *names) const;

  // Attributes: durable at once (not modelled as volatile).
  int Chmod(Ino ino, mode_t mode);
  int Chown(Ino ino, uid_t uid, gid_t gid);
  int Utimens(Ino ino, const timespec tv[2]);

  // Data. Write answers the count or -ENOSPC (a write that does not fit
  // whole is refused whole), -EISDIR.
  long Write(Ino ino, uint64_t off, const char *buf, size_t n);
  long Read(Ino ino, uint64_t off, char *buf, size_t n);
  int Truncate(Ino ino, uint64_t size);

  // Descriptors: a file without names stays readable while open.
  void Opened(Ino ino);
  void Released(Ino ino);

  // Durability: a file's data (Flush of a file), a directory's entries
  // (Flush of a directory), everything (Sync).
  void Flush(Ino ino);
  void Sync();
  // Power cut: every volatile change is dropped; with keepPercent > 0 each
  // is kept with that chance (a generator seeded with seed), in the order
  // made. The tree then reads back as the disk holds it.
  void PowerCut(uint32_t seed = 0, unsigned keepPercent = 0);

  // The volatile changes, one line each: "PATH write OFF LEN",
  // "PATH truncate SIZE", "DIR link NAME", "DIR unlink NAME",
  // "DIR rename OLD NEW" (PATH and DIR as reachable now; "?" for a node
  // without a name).
  std::string Volatile() const;
  size_t VolatileCount() const;
  // A path that leads to ino now ("" when none).
  std::string PathOf(Ino ino) const;

  uint64_t capacity() const { return capacity_; }
  uint64_t used() const { return used_; }

 private:
  Node *Mutable(Ino ino);
  // Splits path into its parent directory and last name, resolving the
  // parent: 0 or a negative errno.
  int Parent(const std::string &path, Ino *dir, std::string *name) const;
  // The same for a path that names nothing yet (else -EEXIST).
  int FreeName(const std::string &path, Ino *dir, std::string *name) const;
  // The same for a path that names ino (else -ENOENT).
  int Entry(const std::string &path, Ino *dir, std::string *name, Ino *ino) const;
  Ino NewNode(mode_t mode, uid_t uid, gid_t gid);
  void AddEntry(Ino dir, const std::string &name, Ino ino);
  void RemoveEntry(Ino dir, const std::string &name);
  void Touch(Node *n);
  void Release(Ino ino);  // drops the data of a node nobody can reach now
  void Recount();
  static void Apply(Node *n, const Change &c);

  uint64_t capacity_;
  uint64_t used_ = 0;
  Ino next_ = kRootIno;
  std::map<Ino, Node> nodes_;
};

}  // namespace kivovol

#endif  // TOOLS_KIVOVOL_VOLUME_H_
