/*
 * Holds a whole file tree in memory as numbered nodes. Each node keeps a current view (data or
 * entries), a durable copy, and a list of pending changes. Every mutating call updates the current
 * view at once and appends a Change to the node it altered. Flush replays one node's list onto its
 * durable copy, Sync does this for every node, and PowerCut replays a seeded random share, drops
 * the rest and resets the current views to the durable copies. Recount runs after each tree
 * change: it rebuilds link counts and the byte total checked against capacity, and frees the data
 * of nodes that are unreachable and closed.
 */
#include "tools/kivovol/volume.h"

#include <errno.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <set>

namespace kivovol {

namespace {

// Both Lookup and Parent enforce this limit on each component.
constexpr size_t kNameMax = 255;

timespec Now() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return ts;
}

// The components of a path ("/a/b" -> a, b).
std::vector<std::string> Components(const std::string &path) {
  std::vector<std::string> out;
  size_t pos = 0;
  while (pos < path.size()) {
    size_t end = path.find('/', pos);
    if (end == std::string::npos) end = path.size();
    // Empty components from repeated or trailing slashes are skipped, so "//a//b/" gives a and b.
    // "." and ".." stay ordinary names.
    if (end > pos) out.push_back(path.substr(pos, end - pos));
    pos = end + 1;
  }
  return out;
}

void WriteAt(std::string *s, uint64_t off, const std::string &bytes) {
  // Writing past the end zero-fills the gap. For example, a 3-byte string written with 2 bytes at
  // offset 5 becomes 7 bytes, with bytes 3 and 4 set to zero.
  if (s->size() < off + bytes.size()) s->resize(off + bytes.size(), '\0');
  memcpy(&(*s)[off], bytes.data(), bytes.size());
}

}  // namespace

Volume::Volume(uint64_t capacity) : capacity_(capacity) {
  // Lookup, Recount and PathOf all start from kRootIno, so this first node must receive that
  // number.
  NewNode(S_IFDIR | 0755, 0, 0);
  Recount();
}

Node *Volume::Mutable(Ino ino) {
  auto it = nodes_.find(ino);
  // Several callers skip the null check because they pass only numbers they have just looked up.
  // Nothing here erases a node.
  return it == nodes_.end() ? nullptr : &it->second;
}

const Node *Volume::Get(Ino ino) const {
  auto it = nodes_.find(ino);
  return it == nodes_.end() ? nullptr : &it->second;
}

Ino Volume::NewNode(mode_t mode, uid_t uid, gid_t gid) {
  // Node numbers are never reused. A new node stays unreachable until AddEntry names it.
  Ino ino = next_++;
  Node &n = nodes_[ino];
  n.mode = mode;
  n.uid = uid;
  n.gid = gid;
  n.atime = n.mtime = n.ctime = Now();
  return ino;
}

int Volume::Lookup(const std::string &path, Ino *ino) const {
  Ino at = kRootIno;
  for (const std::string &c : Components(path)) {
    if (c.size() > kNameMax) return -ENAMETOOLONG;
    const Node *n = Get(at);
    if (!n->IsDir()) return -ENOTDIR;
    auto it = n->entries.find(c);
    if (it == n->entries.end()) return -ENOENT;
    at = it->second;
  }
  *ino = at;
  return 0;
}

int Volume::Parent(const std::string &path, Ino *dir, std::string *name) const {
  std::vector<std::string> parts = Components(path);
  // The root has no parent entry to create, remove or rename.
  if (parts.empty()) return -EBUSY;  // the root itself
  *name = parts.back();
  if (name->size() > kNameMax) return -ENAMETOOLONG;
  std::string parent;
  // This rebuilds the parent's path, e.g. "/a/b/c" becomes "/a/b".
  for (size_t i = 0; i + 1 < parts.size(); ++i) parent += "/" + parts[i];
  int r = Lookup(parent, dir);
  if (r < 0) return r;
  return Get(*dir)->IsDir() ? 0 : -ENOTDIR;
}

int Volume::FreeName(const std::string &path, Ino *dir, std::string *name) const {
  int r = Parent(path, dir, name);
  if (r < 0) return r;
  return Get(*dir)->entries.count(*name) ? -EEXIST : 0;
}

int Volume::Stat(Ino ino, struct stat *st) const {
  const Node *n = Get(ino);
  if (!n) return -ENOENT;
  memset(st, 0, sizeof *st);
  st->st_ino = ino;
  st->st_mode = n->mode;
  st->st_nlink = n->nlink;
  st->st_uid = n->uid;
  st->st_gid = n->gid;
  st->st_size = static_cast<off_t>(n->IsDir() ? 4096 : n->data.size());
  st->st_blksize = 4096;
  // Blocks follow the data size, e.g. 1000 bytes gives 2.
  st->st_blocks = static_cast<blkcnt_t>((n->data.size() + 511) / 512);
  st->st_atim = n->atime;
  st->st_mtim = n->mtime;
  st->st_ctim = n->ctime;
  return 0;
}

void Volume::Touch(Node *n) { n->mtime = n->ctime = Now(); }

void Volume::AddEntry(Ino dir, const std::string &name, Ino ino) {
  Node *d = Mutable(dir);
  d->entries[name] = ino;
  Change c;
  c.kind = Change::kLink;
  c.name = name;
  c.ino = ino;
  // The kLink change is what later makes the name durable.
  d->pending.push_back(c);
  Touch(d);
}

void Volume::RemoveEntry(Ino dir, const std::string &name) {
  Node *d = Mutable(dir);
  d->entries.erase(name);
  Change c;
  c.kind = Change::kUnlink;
  c.name = name;
  d->pending.push_back(c);
  Touch(d);
}

// Link counts as the tree now has them: a name each (a directory: 2 and one
// per subdirectory). Nodes nobody reaches any more give their bytes back.
void Volume::Recount() {
  for (auto &kv : nodes_) kv.second.nlink = 0;
  std::set<Ino> seen = {kRootIno};
  std::vector<Ino> todo = {kRootIno};
  // The root's 2 covers its own "." and its parent entry; then each subdirectory adds one for its
  // "..".
  nodes_[kRootIno].nlink = 2;
  while (!todo.empty()) {
    Ino at = todo.back();
    todo.pop_back();
    Node &d = nodes_[at];
    for (const auto &e : d.entries) {
      Node &child = nodes_[e.second];
      if (child.IsDir()) {
        ++d.nlink;
        // A directory reached twice (a half-kept move) is counted once.
        if (!seen.insert(e.second).second) continue;
        // A subdirectory gets 1 for its name and 1 for its ".", and its own ".." raises the parent
        // via the line above.
        child.nlink += 2;
        todo.push_back(e.second);
      } else {
        // Files and symlinks gain one per name, so hard links add up.
        ++child.nlink;
      }
    }
  }
  used_ = 0;
  for (auto &kv : nodes_) {
    // Symlinks keep their target, which is also their durable copy.
    if (kv.second.nlink == 0 && kv.second.opens == 0 && !S_ISLNK(kv.second.mode)) {
      kv.second.data.clear();
      kv.second.data.shrink_to_fit();
    }
    used_ += kv.second.data.size();
  }
}

void Volume::Release(Ino ino) {
  Node *n = Mutable(ino);
  // This only frees bytes; used_ drops by the freed size without a full Recount.
  if (!n || n->nlink != 0 || n->opens != 0 || S_ISLNK(n->mode)) return;
  used_ -= n->data.size();
  n->data.clear();
  n->data.shrink_to_fit();
}

int Volume::Create(const std::string &path, mode_t mode, uid_t uid, gid_t gid, Ino *ino) {
  Ino dir;
  std::string name;
  int r = FreeName(path, &dir, &name);
  if (r < 0) return r;
  *ino = NewNode(S_IFREG | (mode & 07777), uid, gid);
  AddEntry(dir, name, *ino);
  Recount();
  return 0;
}

int Volume::Mkdir(const std::string &path, mode_t mode, uid_t uid, gid_t gid) {
  Ino dir;
  std::string name;
  int r = FreeName(path, &dir, &name);
  if (r < 0) return r;
  AddEntry(dir, name, NewNode(S_IFDIR | (mode & 07777), uid, gid));
  Recount();
  return 0;
}

int Volume::Symlink(const std::string &target, const std::string &path, uid_t uid, gid_t gid) {
  Ino dir;
  std::string name;
  int r = FreeName(path, &dir, &name);
  if (r < 0) return r;
  // The target is written with the node: it is there whenever its name is.
  Ino ino = NewNode(S_IFLNK | 0777, uid, gid);
  Node *n = Mutable(ino);
  n->data = n->durable = target;
  AddEntry(dir, name, ino);
  Recount();
  return 0;
}

int Volume::Link(const std::string &from, const std::string &to) {
  Ino ino, dir;
  std::string name;
  int r = Lookup(from, &ino);
  if (r < 0) return r;
  // Hard links to directories are refused.
  if (Get(ino)->IsDir()) return -EPERM;
  r = FreeName(to, &dir, &name);
  if (r < 0) return r;
  AddEntry(dir, name, ino);
  // The node's link count changes, so its ctime changes too.
  Mutable(ino)->ctime = Now();
  Recount();
  return 0;
}

int Volume::Entry(const std::string &path, Ino *dir, std::string *name, Ino *ino) const {
  int r = Parent(path, dir, name);
  if (r < 0) return r;
  auto it = Get(*dir)->entries.find(*name);
  if (it == Get(*dir)->entries.end()) return -ENOENT;
  *ino = it->second;
  return 0;
}

int Volume::Unlink(const std::string &path) {
  Ino dir, ino;
  std::string name;
  int r = Entry(path, &dir, &name, &ino);
  if (r < 0) return r;
  if (Get(ino)->IsDir()) return -EISDIR;
  RemoveEntry(dir, name);
  Mutable(ino)->ctime = Now();
  Recount();
  return 0;
}

int Volume::Rmdir(const std::string &path) {
  Ino dir, ino;
  std::string name;
  int r = Entry(path, &dir, &name, &ino);
  if (r < 0) return r;
  const Node *n = Get(ino);
  if (!n->IsDir()) return -ENOTDIR;
  if (!n->entries.empty()) return -ENOTEMPTY;
  RemoveEntry(dir, name);
  Recount();
  return 0;
}

int Volume::Rename(const std::string &from, const std::string &to, bool noReplace) {
  Ino fromDir, toDir;
  std::string fromName, toName;
  int r = Parent(from, &fromDir, &fromName);
  if (r < 0) return r;
  r = Parent(to, &toDir, &toName);
  if (r < 0) return r;
  auto it = Get(fromDir)->entries.find(fromName);
  if (it == Get(fromDir)->entries.end()) return -ENOENT;
  const Ino ino = it->second;
  const bool dir = Get(ino)->IsDir();
  // This refuses moving a directory into its own subtree. "/a" to "/a/b" matches the prefix "/a/",
  // while "/a" to "/ab" does not.
  if (dir && to.compare(0, from.size() + 1, from + "/") == 0) return -EINVAL;
  auto old = Get(toDir)->entries.find(toName);
  if (old != Get(toDir)->entries.end()) {
    if (noReplace) return -EEXIST;
    // Two names of the same node: the rename succeeds and changes nothing.
    if (old->second == ino) return 0;
    const Node *o = Get(old->second);
    if (dir && !o->IsDir()) return -ENOTDIR;
    if (!dir && o->IsDir()) return -EISDIR;
    if (o->IsDir() && !o->entries.empty()) return -ENOTEMPTY;
  }
  if (fromDir == toDir) {
    // One change of one directory: on the disk all of it or nothing.
    Node *d = Mutable(fromDir);
    d->entries.erase(fromName);
    // Any replaced node loses this name. Recount then frees its data if nothing else holds it.
    d->entries[toName] = ino;
    Change c;
    c.kind = Change::kRename;
    c.name = fromName;
    c.to = toName;
    c.ino = ino;
    d->pending.push_back(c);
    Touch(d);
  } else {
    // Two directories, each flushed on its own.
    RemoveEntry(fromDir, fromName);
    AddEntry(toDir, toName, ino);
  }
  Mutable(ino)->ctime = Now();
  Recount();
  return 0;
}

int Volume::Readlink(const std::string &path, std::string *target) const {
  Ino ino;
  int r = Lookup(path, &ino);
  if (r < 0) return r;
  const Node *n = Get(ino);
  if (!S_ISLNK(n->mode)) return -EINVAL;
  *target = n->data;
  return 0;
}

int Volume::List(Ino dir, std::vector<std::string> *names) const {
  const Node *n = Get(dir);
  if (!n) return -ENOENT;
  if (!n->IsDir()) return -ENOTDIR;
  names->clear();
  for (const auto &e : n->entries) names->push_back(e.first);
  return 0;
}

int Volume::Chmod(Ino ino, mode_t mode) {
  Node *n = Mutable(ino);
  if (!n) return -ENOENT;
  n->mode = (n->mode & S_IFMT) | (mode & 07777);
  n->ctime = Now();
  return 0;
}

int Volume::Chown(Ino ino, uid_t uid, gid_t gid) {
  Node *n = Mutable(ino);
  if (!n) return -ENOENT;
  // A value of -1 leaves that id unchanged.
  if (uid != static_cast<uid_t>(-1)) n->uid = uid;
  if (gid != static_cast<gid_t>(-1)) n->gid = gid;
  n->ctime = Now();
  return 0;
}

int Volume::Utimens(Ino ino, const timespec tv[2]) {
  Node *n = Mutable(ino);
  if (!n) return -ENOENT;
  const timespec now = Now();
  for (int i = 0; i < 2; ++i) {
    // A null tv sets both times to now. UTIME_OMIT skips one time, and UTIME_NOW uses the current
    // time.
    timespec t = tv ? tv[i] : now;
    if (tv && t.tv_nsec == UTIME_OMIT) continue;
    if (tv && t.tv_nsec == UTIME_NOW) t = now;
    (i == 0 ? n->atime : n->mtime) = t;
  }
  n->ctime = now;
  return 0;
}

long Volume::Write(Ino ino, uint64_t off, const char *buf, size_t n) {
  Node *node = Mutable(ino);
  if (!node) return -ENOENT;
  if (node->IsDir()) return -EISDIR;
  const uint64_t end = off + n;
  // Only growth counts against capacity. With used 90 of 100 and a 10-byte file, 20 bytes at 0
  // fits (growth 10), but 20 bytes at 5 grows the file by 15 and fails.
  if (end > node->data.size() && used_ + (end - node->data.size()) > capacity_) return -ENOSPC;
  Change c;
  c.kind = Change::kWrite;
  c.off = off;
  // The bytes are kept in the change so the durable copy can be rebuilt from them later.
  c.bytes.assign(buf, n);
  used_ += end > node->data.size() ? end - node->data.size() : 0;
  WriteAt(&node->data, off, c.bytes);
  node->pending.push_back(std::move(c));
  Touch(node);
  return static_cast<long>(n);
}

long Volume::Read(Ino ino, uint64_t off, char *buf, size_t n) {
  Node *node = Mutable(ino);
  if (!node) return -ENOENT;
  if (node->IsDir()) return -EISDIR;
  if (off >= node->data.size()) return 0;
  // A read at the end is short. A 10-byte file read at offset 8 for 4 bytes returns 2.
  const size_t len = static_cast<size_t>(std::min<uint64_t>(n, node->data.size() - off));
  memcpy(buf, node->data.data() + off, len);
  node->atime = Now();
  return static_cast<long>(len);
}

int Volume::Truncate(Ino ino, uint64_t size) {
  Node *node = Mutable(ino);
  if (!node) return -ENOENT;
  if (node->IsDir()) return -EISDIR;
  if (size > node->data.size() && used_ + (size - node->data.size()) > capacity_) return -ENOSPC;
  // Shrinking gives bytes back. The new size goes into off for Apply and Volatile.
  used_ = used_ - node->data.size() + size;
  node->data.resize(size, '\0');
  Change c;
  c.kind = Change::kTruncate;
  c.off = size;
  node->pending.push_back(c);
  Touch(node);
  return 0;
}

void Volume::Opened(Ino ino) {
  if (Node *n = Mutable(ino)) ++n->opens;
}

void Volume::Released(Ino ino) {
  Node *n = Mutable(ino);
  // An unmatched release is ignored.
  if (!n || n->opens == 0) return;
  --n->opens;
  // This frees the data of a file that was unlinked while open.
  Release(ino);
}

void Volume::Apply(Node *n, const Change &c) {
  switch (c.kind) {
    case Change::kWrite:
      // Changes must be applied in list order, since a later write may overlap an earlier one.
      WriteAt(&n->durable, c.off, c.bytes);
      break;
    case Change::kTruncate:
      n->durable.resize(c.off, '\0');
      break;
    case Change::kLink:
      n->durableEntries[c.name] = c.ino;
      break;
    case Change::kUnlink:
      n->durableEntries.erase(c.name);
      break;
    case Change::kRename:
      n->durableEntries.erase(c.name);
      n->durableEntries[c.to] = c.ino;
      break;
  }
}

// Only this node becomes durable. A flushed file's name stays volatile until its directory is
// flushed.
void Volume::Flush(Ino ino) {
  Node *n = Mutable(ino);
  if (!n) return;
  for (const Change &c : n->pending) Apply(n, c);
  n->pending.clear();
}

void Volume::Sync() {
  for (auto &kv : nodes_) Flush(kv.first);
}

void Volume::PowerCut(uint32_t seed, unsigned keepPercent) {
  // One generator serves every node in nodes_'s iteration order, so the same seed and the same
  // pending changes give the same outcome.
  std::mt19937 rng(seed);
  for (auto &kv : nodes_) {
    Node &n = kv.second;
    for (const Change &c : n.pending) {
      // Each change is kept on its own, so a later write can survive while an earlier truncate on
      // the same node is lost. With 100 every draw passes; with 0 none is drawn.
      if (keepPercent > 0 && rng() % 100 < keepPercent) Apply(&n, c);
    }
    n.pending.clear();
    if (n.IsDir()) {
      n.entries = n.durableEntries;
    } else if (!S_ISLNK(n.mode)) {
      // Symlinks are skipped because their data was made durable when they were created.
      n.data = n.durable;
    }
  }
  // Names lost in the cut leave nodes unreachable, and Recount frees their data and resets link
  // counts.
  Recount();
}

size_t Volume::VolatileCount() const {
  size_t count = 0;
  for (const auto &kv : nodes_) count += kv.second.pending.size();
  return count;
}

std::string Volume::PathOf(Ino ino) const {
  if (ino == kRootIno) return "/";
  // Breadth first from the root: the shortest name.
  std::vector<std::pair<Ino, std::string>> todo = {{kRootIno, ""}};
  std::set<Ino> seen = {kRootIno};
  for (size_t i = 0; i < todo.size(); ++i) {
    const Node *d = Get(todo[i].first);
    for (const auto &e : d->entries) {
      const std::string path = todo[i].second + "/" + e.first;
      // The first match in breadth-first order wins, so among hard links a shallower name is
      // chosen. An unreachable node gives "".
      if (e.second == ino) return path;
      if (Get(e.second)->IsDir() && seen.insert(e.second).second) todo.push_back({e.second, path});
    }
  }
  return "";
}

std::string Volume::Volatile() const {
  std::string out;
  for (const auto &kv : nodes_) {
    if (kv.second.pending.empty()) continue;
    std::string path = PathOf(kv.first);
    if (path.empty()) path = "?";
    for (const Change &c : kv.second.pending) {
      out += path;
      switch (c.kind) {
        case Change::kWrite:
          // For example, "/a write 0 5" means 5 bytes written at offset 0 are still volatile.
          out += " write " + std::to_string(c.off) + " " + std::to_string(c.bytes.size());
          break;
        case Change::kTruncate:
          out += " truncate " + std::to_string(c.off);
          break;
        case Change::kLink:
          out += " link " + c.name;
          break;
        case Change::kUnlink:
          out += " unlink " + c.name;
          break;
        case Change::kRename:
          out += " rename " + c.name + " " + c.to;
          break;
      }
      out += "\n";
    }
  }
  return out;
}

}  // namespace kivovol
