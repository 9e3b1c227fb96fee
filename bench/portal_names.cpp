// Delivering 3,000 files that all offer one name against 3,000 with names of their own:
// the time of each run and their ratio. Each file goes into the receive folder as the
// server delivers it (moveInto); with the numbers resumed per name, the same-named run stays
// within a small factor of the other instead of growing with the square of the count.
#include "portal/portal_files.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace fs = std::filesystem;
using velta::portal::PortalFiles;

namespace {

double deliverAll(const fs::path& root, bool sameName, int count) {
    const fs::path folder = root / (sameName ? "iguales" : "distintos");
    const fs::path staging = root / "entrantes";
    fs::create_directories(folder);
    fs::create_directories(staging);
    for (int i = 0; i < count; ++i) std::ofstream(staging / std::to_string(i)) << i;
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < count; ++i) {
        std::error_code ec;
        PortalFiles::moveInto(staging / std::to_string(i), folder,
                              sameName ? std::string("foto.jpg") : "foto-" + std::to_string(i) + ".jpg", ec);
        if (ec) std::fprintf(stderr, "%s\n", ec.message().c_str());
    }
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

} // namespace

int main(int argc, char** argv) {
    const int count = argc > 1 ? std::atoi(argv[1]) : 3000;
    std::string pattern = (fs::temp_directory_path() / "velta-names-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) return 1;
    const fs::path root = pattern;
    const double distinct = deliverAll(root, false, count);
    const double same = deliverAll(root, true, count);
    std::printf("%d files: distinct names %.3f s, one name %.3f s, ratio %.2f\n", count, distinct, same,
                same / distinct);
    fs::remove_all(root);
    return 0;
}
