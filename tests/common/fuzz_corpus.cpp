/*
 * Takes each argument as a folder or a single file, reads its bytes whole and hands them to the
 * target, counting the calls. Folders are not searched recursively.
 */
#include "common/fuzz_corpus.h"

#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

namespace testdata {

std::size_t ReplayCorpusArguments(int argc, char** argv, FuzzTarget target)
{
    std::size_t count = 0;
    for (int i = 1; i < argc; ++i) {
        std::vector<std::filesystem::path> files;
        if (std::filesystem::is_directory(argv[i])) {
            for (const auto& e : std::filesystem::directory_iterator(argv[i]))
                if (e.is_regular_file())
                    files.push_back(e.path());
        } else {
            files.push_back(argv[i]);
        }
        for (const auto& f : files) {
            std::ifstream in(f, std::ios::binary);
            const std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                                                  std::istreambuf_iterator<char>());
            // The target's return value is ignored, so a bad input shows only by a crash or abort.
            // An empty file still counts as one input.
            target(bytes.data(), bytes.size());
            ++count;
        }
    }
    return count;
}

}  // namespace testdata
