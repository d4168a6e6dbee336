#pragma once
#include <filesystem>
#include <string>

namespace mbtest {

// A fresh directory removed with everything in it at the end of the scope.
class TempDir {
public:
    TempDir();
    // Under `base` (a memory file system, say) when it is a folder; the usual place otherwise.
    explicit TempDir(const std::filesystem::path& base);
    ~TempDir();
    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

private:
    std::filesystem::path path_;
};

std::string read_file(const std::filesystem::path& p);
void write_file(const std::filesystem::path& p, const std::string& content);

}  // namespace mbtest
