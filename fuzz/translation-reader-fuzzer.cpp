// Fuzzes the reader of a component's long descriptions (its Translation-en).
// The text read whole and the same text read from a file in small stretches
// on several threads must find the same description for every digest the
// input names, and a description is never longer than the input.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "core/deb/translation-reader.hpp"
#include "core/util/strings.hpp"
#include "fuzz-support.hpp"

using vexo::fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto text = vexo::fuzz::as_text(data, size);
    auto& scratch = vexo::fuzz::ScratchDirectory::get();
    const std::string path = scratch.path() + "/Translation-en";
    vexo::fuzz::ScratchDirectory::write(path, text);
    const auto whole = vexo::DescriptionTranslations::parse(std::string(text));
    const auto stretched = vexo::DescriptionTranslations::read(path, 3, 7);
    check(whole && stretched);
    check(whole->size() == stretched->size());
    for (const auto line : vexo::fuzz::lines_of(text)) {
        const size_t colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        const auto value = vexo::trim_view(line.substr(colon + 1));
        const auto first = whole->find(value);
        const auto second = stretched->find(value);
        check(first.has_value() == second.has_value());
        if (!first) continue;
        check(*first == *second);
        check(first->size() <= size);
    }
    return 0;
}
