#pragma once
// Which code the desk runs, so the page can tell that the program on disk has changed since it started.

#include "core/json.h"

namespace montra {

// The code stamp: rev, dirty, py, ui, mtime, dir. An installed program reads its build_info.json; a
// source checkout asks git and takes the executable's and the page's times.
Json code_stamp();

}  // namespace montra
