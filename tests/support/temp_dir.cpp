/*
 * Makes scratch folders that clean up after themselves, and reads and writes whole files byte for
 * byte.
 */
#include "temp_dir.hpp"

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <stdlib.h>
#include <system_error>

namespace mbtest {

TempDir::TempDir() : TempDir(std::filesystem::temp_directory_path()) {}

TempDir::TempDir(const std::filesystem::path& base) {
    std::error_code ec;
    // The error_code form gives false for a missing base instead of throwing.
    const std::filesystem::path where = std::filesystem::is_directory(base, ec) ? base : std::filesystem::temp_directory_path();
    std::string tmpl = (where / "mbtest-XXXXXX").string();
    // mkdtemp replaces the six X in place, so tmpl must be a writable copy.
    if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
}

TempDir::~TempDir() {
    std::error_code ec;
    // A test may have taken away its own rights on the folder; without them remove_all could not
    // empty it.
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all, std::filesystem::perm_options::add, ec);
    std::filesystem::remove_all(path_, ec);
}

std::string read_file(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void write_file(const std::filesystem::path& p, const std::string& content) {
    std::ofstream out(p, std::ios::binary);
    out << content;
}

}  // namespace mbtest
