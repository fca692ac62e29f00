// VexoInformation: the constant record of the application itself (name,
// version, descriptions, authors, web addresses and licence notice), served
// to the browser's "about" page.
#pragma once

#include <string>
#include <vector>

namespace vexo {

class VexoInformation {
public:
    static constexpr const char* application_name = "VexoGet";
    static constexpr const char* application_series = "4th";
    static constexpr const char* application_version = "4.3-1.3";
    static constexpr const char* description =
        "Download Linux applications to any internet connected computers, and install it back to your original "
        "computer, offline.";
    static constexpr const char* short_description = "Portable Package Manager for Linux";
    /// The product's project page.
    static constexpr const char* project_page_url = "https://vexoget.example.org/project";
    /// The makers' social page.
    static constexpr const char* social_page_url = "https://vexoget.example.org/community";
    /// The product's documentation site.
    static constexpr const char* documentation_url = "https://vexoget.example.org/docs";

    /// One entry per author, by name.
    static const std::vector<std::string>& authors();
    /// Always empty: the interface has no translations yet.
    static const std::vector<std::string>& translators();
    /// The GNU GPL (version 3 or later) notice: three paragraphs separated by empty lines.
    static const std::string& license();
};

}  // namespace vexo
