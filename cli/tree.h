// SPDX-License-Identifier: MIT
// tree.h: the walk of `convert -r`: every HEIC file below a folder, the
// symbolic links it may follow and the ones it must not.
#ifndef VARDEL_CLI_TREE_H
#define VARDEL_CLI_TREE_H

#include <sys/types.h>

#include <string>
#include <vector>

// One thing the walk found, in walk order: a HEIC file to convert, or a name
// it passed over and reports (skipped) or could not read (failed).
struct TreeItem {
  // not_heic: a file named as HEIF (.heic, .heif, .hif) whose content is not.
  enum Kind { heic, skipped, failed, not_heic } kind = heic;
  std::string input;    // SRC/REL/NAME as the walk reached it (link names kept)
  std::string rel_dir;  // REL: "" at the top, else "a/b"
  std::string name;     // NAME
  std::string message;  // why it is skipped or failed
  // The HEIC file the walk checked (through links, the file they lead to):
  // what its conversion must read, whatever 'input' names by then.
  dev_t dev = 0;
  ino_t ino = 0;
};

// Walks 'src' depth first, each folder's names in byte order.  Folders are
// opened with O_NOFOLLOW below a descriptor of their parent, so a folder
// renamed into a link during the walk is not entered.  A symbolic link is
// followed only when the path it resolves to (realpath) lies inside 'src':
// a link to a file gives the file under the link's name, a link to a folder
// is walked under the link's name unless that folder is one the walk is
// inside (a loop) or was already entered through another link.  The folder
// 'dst' and everything below it are never looked at.  Names that begin
// with a dot (hidden files and folders, and the temporaries of outputs
// being written) are passed over unless 'hidden', as batch passes them over.
// False, with 'error' set, when 'src' itself cannot be opened.
bool walk_tree(const std::string &src, const std::string &dst, std::vector<TreeItem> *items,
               std::string *error, bool hidden = false);

#endif  // VARDEL_CLI_TREE_H
