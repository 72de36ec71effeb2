// The file service's temporary files, from their creation to their install
// or discard (the service's members in linux_temp_files.cpp): a file
// replaced whole is written to a private file with no name (or a name of its
// own, NAME.~<pid>-<n>, where the host has no unnamed files) and put in
// place under its target's name in one step; where the directory refuses
// new files, the target is rewritten in place when that is safe. Here: the
// rule of that rewrite, and the names.
#pragma once

#include <sys/stat.h>

#include <string>
#include <string_view>

namespace torvex {

// Whether the file of status st, in directory dir, may be rewritten where
// it stands: one name only (a rewrite would change the file behind every
// other), and no file another user could have put there (this user's own,
// or in a directory only its owner may write to). ownFileOnly: this user's
// own, or any for root, whose time this process may then set. st is of a
// file looked at without following a link.
bool MayRewriteInPlace(const struct stat& st, const std::string& dir,
                       bool ownFileOnly);

// The name a temporary file for `base` is given while it has one:
// base + ".~" + the process id + "-" + a counter (both from 1, in decimal).
// A later pass removes such names that no live process holds.
std::string TempNameFor(const std::string& base, long pid, unsigned counter);
// Whether name is exactly such a name for base, and of which process.
bool IsTempNameOf(std::string_view name, std::string_view base, long* pid);

}  // namespace torvex
