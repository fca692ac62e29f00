#include "core/deb/dependency-list.hpp"

namespace vexo {

namespace {

constexpr auto npos = std::string_view::npos;

std::string_view strip(std::string_view text) {
    return trim_view(text);
}
std::string_view strip_end(std::string_view text) {
    return trim_end_view(text);
}

// Splits a reference whose parentheses are already gone at single spaces into
// name, operator and the rest, each trimmed.
void split_at_spaces(std::string_view text, DependencyRef& ref) {
    const auto first = text.find(' ');
    if (first == npos) {
        ref.name = strip(text);
        return;
    }
    ref.name = strip(text.substr(0, first));
    const std::string_view rest = text.substr(first + 1);
    const auto second = rest.find(' ');
    if (second == npos) {
        ref.equality_operator = strip(rest);
        return;
    }
    ref.equality_operator = strip(rest.substr(0, second));
    ref.required_version = strip(rest.substr(second + 1));
}

DependencyItem to_item(const DependencyRef& ref) {
    return DependencyItem::has_params(std::string(ref.name), ref.required_version, ref.equality_operator);
}

}  // namespace

DependencyRef DependencyListParser::parse_reference(std::string_view text, std::deque<std::string>& owned) {
    DependencyRef ref;
    const auto open = text.find('(');
    if (open == npos) {
        ref.name = text;
    } else {
        const auto close = text.find(')');
        const bool usual_form = close == text.size() - 1 && text.find('(', open + 1) == npos && open >= 1 &&
                                text[open - 1] == ' ' && text.substr(0, open - 1).find(' ') == npos &&
                                strip(text).size() == text.size();
        if (usual_form) {
            // Without the parentheses this reads name, " ", inside; the first
            // space is the one before "(".
            const std::string_view inside = strip_end(text.substr(open + 1, close - open - 1));
            if (inside.empty()) {
                split_at_spaces(strip_end(text.substr(0, open)), ref);
            } else {
                ref.name = strip(text.substr(0, open - 1));
                const auto space = inside.find(' ');
                if (space == npos) {
                    ref.equality_operator = strip(inside);
                } else {
                    ref.equality_operator = strip(inside.substr(0, space));
                    ref.required_version = strip(inside.substr(space + 1));
                }
            }
        } else {
            std::string& rewritten = owned.emplace_back();
            rewritten.reserve(text.size());
            for (char c : text) {
                if (c != '(' && c != ')') rewritten += c;
            }
            split_at_spaces(strip(rewritten), ref);
        }
    }
    // The architecture qualifier (":any", ":amd64") is not part of the name.
    if (const auto colon = ref.name.find(':'); colon != npos) {
        ref.architecture = strip(ref.name.substr(colon + 1));
        ref.name = strip(ref.name.substr(0, colon));
    }
    return ref;
}

DependencyItem DependencyItem::has_params(std::string package_name, OptionalText required_version,
                                          OptionalText equality_operator) {
    DependencyItem item;
    item.package_name_ = std::move(package_name);
    item.required_version_ = required_version.to_optional_string();
    item.equality_operator_ = equality_operator.to_optional_string();
    return item;
}

void DependencyListParser::parse_dependency_string(std::string_view dependency_string,
                                                   std::vector<std::vector<DependencyItem>>& or_dependencies,
                                                   std::vector<DependencyItem>& and_dependencies) {
    or_dependencies.clear();
    and_dependencies.clear();
    std::vector<DependencyRef> group;
    // Rewritten references live here until their requirement is converted.
    std::deque<std::string> owned;
    for_each_requirement(dependency_string, group, owned, [&](const std::vector<DependencyRef>& alternatives) {
        if (alternatives.size() == 1) {
            and_dependencies.push_back(to_item(alternatives.front()));
        } else {
            std::vector<DependencyItem>& items = or_dependencies.emplace_back();
            items.reserve(alternatives.size());
            for (const DependencyRef& ref : alternatives) items.push_back(to_item(ref));
        }
        owned.clear();
    });
}

DependencyItem DependencyListParser::convert_to_dependency_item(std::string_view dependency_string_item) {
    std::deque<std::string> owned;
    return to_item(parse_reference(dependency_string_item, owned));
}

ProvidedName DependencyListParser::split_provided_name(std::string_view provides_piece) {
    ProvidedName provided;
    const auto open = provides_piece.find('(');
    if (open == npos) {
        provided.name = strip(provides_piece);
        return provided;
    }
    provided.name = strip(provides_piece.substr(0, open));
    std::string_view inside = provides_piece.substr(open + 1);
    if (const auto close = inside.find(')'); close != npos) inside = inside.substr(0, close);
    inside = strip(inside);
    if (inside.empty()) return provided;
    const auto space = inside.find(' ');
    provided.equality_operator = strip(inside.substr(0, space));
    if (space != npos) provided.version = strip(inside.substr(space + 1));
    return provided;
}

std::string DependencyListParser::format_requirement(const std::vector<DependencyRef>& alternatives) {
    std::string text;
    for (const DependencyRef& ref : alternatives) {
        if (!text.empty()) text += " | ";
        text += ref.name;
        if (ref.architecture) {
            text += ':';
            text += *ref.architecture;
        }
        if (ref.equality_operator) {
            text += " (";
            text += *ref.equality_operator;
            if (ref.required_version) {
                text += ' ';
                text += *ref.required_version;
            }
            text += ')';
        }
    }
    return text;
}

}  // namespace vexo
