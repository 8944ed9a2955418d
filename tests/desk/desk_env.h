#pragma once
// The desk tests run with HOME, the XDG folders and the program folder in a temporary folder, so
// they never touch the real ones and serve a ui.html they control.

#include <filesystem>

namespace montra::test {

// The temporary folder made for this test binary (removed when it ends).
const std::filesystem::path& test_root();
// The program folder the server reads ui.html from ($MONTRA_DATA_DIR).
std::filesystem::path test_program_dir();

}  // namespace montra::test
