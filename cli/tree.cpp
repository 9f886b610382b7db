// SPDX-License-Identifier: MIT
// tree.cpp: the folder walk of `convert -r`, by descriptors, links checked by realpath.
#include "tree.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <set>
#include <utility>

#include "vardel.h"

namespace {

using FileId = std::pair<dev_t, ino_t>;

// Device and inode identify a folder whatever path or link reaches it, so the walk compares these
// pairs to find loops, repeats and the output folder. Path text serves only to test whether a
// link's target lies under the source or the output.
FileId id_of(const struct stat &st) { return {st.st_dev, st.st_ino}; }

// realpath, as a string; "" with errno set when it fails.
std::string resolved(const std::string &path) {
  // With a null buffer realpath allocates the result, which is freed here once copied.
  char *real = realpath(path.c_str(), nullptr);
  if (real == nullptr) return "";
  std::string out = real;
  free(real);
  return out;
}

// Whether 'path' is 'dir' or lies below it (both resolved).
bool inside(const std::string &path, const std::string &dir) {
  // The root needs its own case: for '/photos' the character after the prefix '/' is 'p', so the
  // test below would refuse it.
  if (dir == "/") return true;
  // The character after the prefix must be a slash, or '/a/bc' would count as lying inside '/a/b'.
  return path.compare(0, dir.size(), dir) == 0 && (path.size() == dir.size() || path[dir.size()] == '/');
}

// Whether 'name' says HEIF (.heic, .heif, .hif in any case): a file so named
// whose content is not is counted, not passed over in silence.
bool heif_named(const std::string &name) {
  const size_t dot = name.rfind('.');
  // A leading dot starts a hidden name, not an extension, so '.heic' alone does not count.
  if (dot == std::string::npos || dot == 0) return false;
  std::string ext = name.substr(dot + 1);
  for (char &c : ext) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  return ext == "heic" || ext == "heif" || ext == "hif";
}

// The source folder itself has the relative path "", and its entries must not gain a leading
// slash.
std::string joined(const std::string &dir, const std::string &name) {
  return dir.empty() ? name : dir + "/" + name;
}

// Recursive walk that appends to items_ in sorted order, depth first. walk() lists a folder and
// hands each name to visit(), which records files, calls walk() for real folders and follow() for
// links; follow() checks the target before it records it or calls walk() again. A folder that
// fails becomes an item, and the walk goes on with the rest.
class Walker {
 public:
  Walker(std::string src, std::string src_real, std::string dst_real, bool have_dst, FileId dst,
         std::vector<TreeItem> *items, bool hidden)
      : src_(std::move(src)), src_real_(std::move(src_real)), dst_real_(std::move(dst_real)),
        have_dst_(have_dst), dst_(dst), items_(items), hidden_(hidden) {}

  // Walks the open folder 'fd' (taken over) found at 'rel'.
  void walk(int fd, const FileId &self, const std::string &rel) {
    DIR *dir = fdopendir(fd);
    if (dir == nullptr) {
      fail(rel, std::string("cannot read the folder: ") + strerror(errno));
      // Only a successful fdopendir takes ownership, so the descriptor is still closed by hand
      // here.
      close(fd);
      return;
    }
    std::vector<std::string> names;
    // readdir returns null both at the end and on an error; only errno tells them apart, so it is
    // cleared before each call.
    errno = 0;
    while (const dirent *e = readdir(dir)) {
      const bool dots = strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0;
      if (e->d_name[0] != '.' || (hidden_ && !dots)) names.push_back(e->d_name);
      errno = 0;
    }
    // The names read before the error are still visited.
    if (errno != 0) fail(rel, std::string("cannot read the folder: ") + strerror(errno));
    std::sort(names.begin(), names.end());
    chain_.push_back(self);
    // The stream stays open during the visits because its descriptor is the parent for fstatat and
    // openat. The folder is on chain_ for just this time, so chain_ holds exactly the folders
    // being walked.
    for (const std::string &name : names) visit(dirfd(dir), rel, name);
    chain_.pop_back();
    closedir(dir);
  }

 private:
  std::string input_of(const std::string &rel) const { return rel.empty() ? src_ : src_ + "/" + rel; }

  void add(TreeItem::Kind kind, const std::string &rel_dir, const std::string &name,
           std::string message, const struct stat *file = nullptr) {
    TreeItem item;
    item.kind = kind;
    // Only HEIC items carry a device and inode; for a link they are those of its target.
    if (file != nullptr) {
      item.dev = file->st_dev;
      item.ino = file->st_ino;
    }
    item.input = input_of(joined(rel_dir, name));
    item.rel_dir = rel_dir;
    item.name = name;
    item.message = std::move(message);
    items_->push_back(std::move(item));
  }

  // Here rel names the folder itself, so rel_dir and name are left unset; an empty rel reports the
  // source folder.
  void fail(const std::string &rel, const std::string &message) {
    TreeItem item;
    item.kind = TreeItem::failed;
    item.input = input_of(rel);
    item.message = message;
    items_->push_back(std::move(item));
  }

  bool is_dst(const FileId &id) const { return have_dst_ && id == dst_; }
  bool on_chain(const FileId &id) const { return std::find(chain_.begin(), chain_.end(), id) != chain_.end(); }

  void visit(int parent, const std::string &rel, const std::string &name) {
    struct stat st;
    // Links are not followed here, so they reach the S_ISLNK case and its checks instead of
    // passing as their targets.
    if (fstatat(parent, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return;  // gone meanwhile
    const std::string path = input_of(joined(rel, name));
    if (S_ISREG(st.st_mode)) {
      if (vardel_is_heic(path.c_str()) == 1)
        add(TreeItem::heic, rel, name, "", &st);
      else if (heif_named(name))
        add(TreeItem::not_heic, rel, name, "");
    } else if (S_ISDIR(st.st_mode)) {
      // Skipping the output folder keeps earlier results from becoming inputs. A real folder can
      // be on the chain after a link: if 'l' leads to 'p/d' and a link in there leads to 'p', then
      // 'p' holds the 'd' already being walked.
      if (is_dst(id_of(st)) || on_chain(id_of(st))) return;
      // O_NOFOLLOW makes the open fail if the name has become a link since fstatat.
      const int fd = openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (fd < 0) {
        fail(joined(rel, name), std::string("cannot open the folder: ") + strerror(errno));
        return;
      }
      walk(fd, id_of(st), joined(rel, name));
    } else if (S_ISLNK(st.st_mode)) {
      follow(rel, name, path);
    }
  }

  void follow(const std::string &rel, const std::string &name, const std::string &path) {
    const std::string real = resolved(path);
    if (real.empty()) {
      // errno is still the one realpath set, so nothing that may change it can come between.
      if (errno == ELOOP) add(TreeItem::skipped, rel, name, "skipped: a loop of symbolic links");
      return;  // a dangling link names no file
    }
    if (!inside(real, src_real_)) {
      add(TreeItem::skipped, rel, name, "skipped: the link leads out of '" + src_ + "'");
      return;
    }
    // Passed over without an item, as visit() does for the output folder.
    if (have_dst_ && inside(real, dst_real_)) return;
    struct stat st;
    if (stat(real.c_str(), &st) != 0) return;
    if (S_ISREG(st.st_mode)) {
      if (vardel_is_heic(real.c_str()) == 1)
        add(TreeItem::heic, rel, name, "", &st);
      else if (heif_named(name))
        add(TreeItem::not_heic, rel, name, "");
      return;
    }
    // Comparing identities also catches the output folder when it is mounted at a second path,
    // which the prefix test misses.
    if (!S_ISDIR(st.st_mode) || is_dst(id_of(st))) return;
    // Tested before linked_, so that a loop gets its own message and is not recorded as walked.
    if (on_chain(id_of(st))) {
      add(TreeItem::skipped, rel, name, "skipped: the link leads back to a folder it lies in");
      return;
    }
    // Records link entries only: a second link to the same folder is skipped, but a folder reached
    // in place and through one link is walked both times.
    if (!linked_.insert(id_of(st)).second) {
      add(TreeItem::skipped, rel, name, "skipped: its folder was already walked through another link");
      return;
    }
    // 'real' has no link left in it; the descriptor must be the folder that
    // was checked, not one swapped in since.
    const int fd = open(real.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    struct stat opened;
    // O_NOFOLLOW guards only the last path component; comparing identities also notices a parent
    // that was replaced.
    if (fd < 0 || fstat(fd, &opened) != 0 || id_of(opened) != id_of(st)) {
      if (fd >= 0) close(fd);
      fail(joined(rel, name), "cannot open the folder: it changed during the walk");
      return;
    }
    walk(fd, id_of(st), joined(rel, name));
  }

  const std::string src_, src_real_, dst_real_;
  const bool have_dst_;
  const FileId dst_;
  std::vector<TreeItem> *items_;
  const bool hidden_;  // dot-names are walked too
  std::vector<FileId> chain_;  // the folders the walk is inside, outermost first
  std::set<FileId> linked_;    // folders entered through a link
};

}  // namespace

// Returns false only when the source itself cannot be opened or resolved; later failures become
// items and the result is still true. The source may be a link, since it is opened without
// O_NOFOLLOW.
bool walk_tree(const std::string &src, const std::string &dst, std::vector<TreeItem> *items,
               std::string *error, bool hidden) {
  const int fd = open(src.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  struct stat st;
  if (fd < 0 || fstat(fd, &st) != 0) {
    *error = std::string("cannot open the folder: ") + strerror(errno);
    if (fd >= 0) close(fd);
    return false;
  }
  std::string src_real = resolved(src);
  if (src_real.empty()) {
    *error = std::string("cannot open the folder: ") + strerror(errno);
    close(fd);
    return false;
  }
  struct stat dst_st;
  const std::string dst_real = resolved(dst);
  // An output folder that does not exist yet turns off every check against it, and dst_st, then
  // unset, is not read.
  const bool have_dst = !dst_real.empty() && stat(dst_real.c_str(), &dst_st) == 0;
  Walker walker(src, src_real, dst_real, have_dst,
                have_dst ? id_of(dst_st) : FileId{}, items, hidden);
  walker.walk(fd, id_of(st), "");
  return true;
}
