// A list of texts kept one after another in large blocks: a list of hundreds
// of thousands of paths costs little more than the bytes of the paths.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

namespace platform {

class StringList {
public:
    // Appends first followed by second as one text; entries keep their order.
    void Add(std::string_view first, std::string_view second = {});
    std::size_t Count() const { return entries_.size(); }
    // The text at index (below Count); a zero byte follows it in memory.
    std::string_view Get(std::size_t index) const;
    // Appends a path that could not be taken as it is, with the system's error
    // code for it. Such entries are rare, so they cost nothing when absent.
    void AddRefused(std::string_view path, int errorCode);
    // The code given to AddRefused for the entry at index; 0 for the others.
    int RefusedCode(std::size_t index) const;

private:
    static constexpr std::size_t kBlockSize = 64 * 1024;

    char* Reserve(std::size_t size);

    std::vector<std::unique_ptr<char[]>> blocks_;
    std::size_t blockRoom_ = 0;  // free bytes at the end of the last block
    char* blockEnd_ = nullptr;
    std::vector<const char*> entries_;  // each text, behind its length
    struct Refused {
        std::size_t index;
        int errorCode;
    };
    std::vector<Refused> refused_;  // in index order
};

}  // namespace platform
