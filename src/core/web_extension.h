// The web view's extension (a shared module the GTK shell has WebKit load
// into its web processes, see shell::Options::web_extensions_dir) travels
// inside the executable, so that a copied or updated program always has the
// one it was built with. At start it is written out to a folder of this
// user's own, named by the module's content hash, so that programs of
// different versions never share one.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace kivo::core {

// Where the extension's folder may go, in order of preference: the per-user
// runtime folder ($XDG_RUNTIME_DIR, when set), then the per-user cache folder
// ($XDG_CACHE_HOME, or ~/.cache). Any thread; reads the environment.
std::vector<std::string> WebExtensionRoots();

// The folder "<root>/kivo/web-extension-<first 32 hex digits of the SHA-256
// of `bytes`>" (the first root in `roots` where the steps below succeed),
// holding the module `bytes` as the file `file_name`, made ready to be given
// to WebKit:
//
//  - "<root>/kivo" and the folder itself are created (mode 0700) when
//    missing; `root` too when it is missing and its parent exists;
//  - the folder must pass platform::CheckPrivateDir (this user's alone,
//    nobody else can move it), else this root is refused;
//  - a file already there whose content has that hash is used as it is;
//    anything else of that name (other bytes, cut short) is replaced;
//  - the file is read back and its hash checked before the folder is
//    returned.
//
// Fails, naming each root and why it was refused, when no root serves (the
// caller then runs without the extension); nothing is left half-written (the
// file is replaced through platform::ReplaceFile). Any thread; callers that
// run at the same time write the same bytes and each gets the folder.
Result<std::string> PlaceWebExtension(std::string_view bytes, const std::string& file_name,
                                      const std::vector<std::string>& roots);

}  // namespace kivo::core
